import { beforeEach, describe, expect, it, vi } from 'vitest';
import { composeApp, defaultDependencies, type CompositionDependencies } from '../app';
import { ELEMENT_SELECTORS } from './dom';
import { createInitialState } from './state';

const FACTORY_ORDER = [
  'createDesktopActivityController',
  'createConfirmDialog',
  'createRenderer',
  'createPrintExportController',
  'createAudioSettingsController',
  'createThirdPartyNoticesController',
  'createSyncController',
  'createRecordingPipeline',
  'createRecordingController',
  'createRecordingInputController',
  'createAppUpdateController',
  'createMessagesController',
  'createSleepRecoveryController',
  'createTeamController',
  'createAuthController',
  'createInviteController',
  'createLocalProjectController',
  'createNoteEditorController',
  'createDesktopLifecycleCoordinator',
  'createSelectedNoteIdleReleaseController',
  'createNoteActionsController',
  'createTagController',
  'createViewController',
  'createStartupController',
] as const;

// A document holding one element per id of the element map, enough for wiring.
function mountSkeleton(): void {
  const parts: string[] = [];
  for (const selector of Object.values(ELEMENT_SELECTORS)) {
    if (selector.startsWith('#')) {
      const id = selector.slice(1);
      const tag = /input$|email$|name$|title$|color$|member$/.test(id)
        ? 'input'
        : id === 'draft-input' || id === 'selected-text'
          ? 'textarea'
          : /form$/.test(id)
            ? 'form'
            : 'div';
      parts.push(`<${tag} id="${id}"></${tag}>`);
    } else {
      parts.push(`<div class="${selector.slice(1)}"></div>`);
    }
  }
  document.body.innerHTML = parts.join('');
}

function recordingDependencies() {
  const calls: string[] = [];
  const spies: Record<string, Record<string, ReturnType<typeof vi.fn>>> = {};
  const deps: CompositionDependencies = {
    ...defaultDependencies,
    createInitialState: () => {
      calls.push('createInitialState');
      return createInitialState();
    },
    restoreState: () => {
      calls.push('restoreState');
    },
    persistState: vi.fn(),
    getElements: () => {
      calls.push('getElements');
      return defaultDependencies.getElements();
    },
    showSessionExpiredLogin: vi.fn(),
  };
  for (const name of FACTORY_ORDER) {
    const original = defaultDependencies[name] as (options: unknown) => Record<string, unknown>;
    (deps as unknown as Record<string, unknown>)[name] = (options: unknown) => {
      calls.push(name);
      const controller = original(options);
      const spied: Record<string, ReturnType<typeof vi.fn>> = {};
      for (const [op, fn] of Object.entries(controller)) spied[op] = vi.fn(fn as (...args: unknown[]) => unknown);
      spies[name] = spied;
      return spied;
    };
  }
  return { calls, spies, deps };
}

describe('composition', () => {
  beforeEach(() => mountSkeleton());

  it('creates the state, restores preferences, then every controller in the fixed order', () => {
    const { calls, deps } = recordingDependencies();
    composeApp(deps);
    expect(calls).toEqual([
      'createInitialState',
      'restoreState',
      'createDesktopActivityController',
      'getElements',
      ...FACTORY_ORDER.slice(1),
    ]);
  });

  it("shows today's date even when the restored preferences carry another day", () => {
    const { deps } = recordingDependencies();
    deps.restoreState = (state) => {
      state.eventDate = 'January 1, 2001';
    };
    const app = composeApp(deps);
    expect(app.state.eventDate).toBe(createInitialState().eventDate);
    expect((document.getElementById('event-date-input') as HTMLInputElement).value).toBe(app.state.eventDate);
  });

  it('runs the boot calls after composition and ends with one full render', () => {
    const { spies, deps } = recordingDependencies();
    composeApp(deps);
    expect(spies.createLocalProjectController!.bindPersistenceMirror).toHaveBeenCalledTimes(1);
    expect(spies.createDesktopLifecycleCoordinator!.start).toHaveBeenCalledTimes(1);
    expect(spies.createAuthController!.restoreLoginFields).toHaveBeenCalledTimes(1);
    expect(spies.createInviteController!.initializeInviteFlow).toHaveBeenCalledTimes(1);
    expect(spies.createInviteController!.initializeNativeInviteFlow).toHaveBeenCalledTimes(1);
    expect(spies.createSleepRecoveryController!.bindEvents).toHaveBeenCalledWith({ foregroundEvents: false });
    expect(spies.createRenderer!.render).toHaveBeenCalledTimes(1);
    // The wrapped render lets the idle-release timer follow the selection.
    expect(spies.createSelectedNoteIdleReleaseController!.handleStateChange).toHaveBeenCalledTimes(1);
  });

  it('fills the action registry with forwarders to the controllers', () => {
    const { spies, deps } = recordingDependencies();
    const app = composeApp(deps);
    app.actions.selectNote!('n1');
    expect(spies.createMessagesController!.clearSourceNoteSelection).toHaveBeenCalledTimes(1);
    expect(spies.createNoteEditorController!.selectNote).toHaveBeenCalledWith('n1');
    app.actions.toggleTagSection!('sound');
    expect(spies.createViewController!.toggleTagSection).toHaveBeenCalledWith('sound');
    void app.actions.deleteNote!('n2');
    expect(spies.createNoteActionsController!.deleteNote).toHaveBeenCalledWith('n2');
    app.helpers.addNoteFromText('typed');
    expect(spies.createNoteActionsController!.addNoteFromText).toHaveBeenCalledWith('typed');
  });
});

describe('guards', () => {
  beforeEach(() => mountSkeleton());

  it('routes guarded actions to the sign-in screen once the session expired', () => {
    const { spies, deps } = recordingDependencies();
    const app = composeApp(deps);
    app.state.sessionExpired = true;
    expect(app.helpers.requireDesktopCapability('canCreateNotes', 'Your role cannot create notes.')).toBe(false);
    expect(spies.createMessagesController!.reset).toHaveBeenCalled();
    expect(deps.showSessionExpiredLogin).toHaveBeenCalled();
  });

  it.each([
    ['viewer', 'canCreateNotes', false],
    ['member', 'canCreateNotes', true],
    ['member', 'canDeleteNotes', false],
    ['admin', 'canDeleteNotes', true],
  ])('a %s asking for %s is %s', async (role, capability, allowed) => {
    const { capabilitiesForRole } = await import('./permissions');
    const { deps } = recordingDependencies();
    const app = composeApp(deps);
    app.state.capabilities = capabilitiesForRole(role);
    expect(app.helpers.requireDesktopCapability(capability, 'Refused.')).toBe(allowed);
    expect(app.state.cloudStatus).toBe(allowed ? 'Ready' : 'Refused.');
    if (!allowed) expect(document.getElementById('recording-status')!.textContent).toBe('Refused.');
  });

  it('lets only members who may create notes and upload audio record', async () => {
    const { capabilitiesForRole } = await import('./permissions');
    const { deps } = recordingDependencies();
    const app = composeApp(deps);
    for (const [role, expected] of [
      ['member', true],
      ['recorder', false],
      ['viewer', false],
    ] as const) {
      app.state.capabilities = capabilitiesForRole(role);
      expect(app.helpers.canRecordNotes()).toBe(expected);
    }
    app.state.capabilities = capabilitiesForRole('owner');
    app.state.sessionExpired = true;
    expect(app.helpers.canRecordNotes()).toBe(false);
  });
});

describe('global events', () => {
  beforeEach(() => mountSkeleton());

  function press(target: EventTarget, key: string, init: KeyboardEventInit = {}) {
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event;
  }

  it('Escape closes the team manager first, then the tag manager, then clears the selection', () => {
    const { spies, deps } = recordingDependencies();
    const app = composeApp(deps);
    app.state.teamDialogOpen = true;
    app.state.tagDialogOpen = true;
    press(window, 'Escape');
    expect(spies.createTeamController!.closeTeamManager).toHaveBeenCalledTimes(1);
    expect(spies.createTagController!.closeTagManager).not.toHaveBeenCalled();
    app.state.teamDialogOpen = false;
    press(window, 'Escape');
    expect(spies.createTagController!.closeTagManager).toHaveBeenCalledTimes(1);
    app.state.tagDialogOpen = false;
    const audioSettings = document.getElementById('audio-settings-dialog')!;
    audioSettings.hidden = false;
    press(window, 'Escape');
    expect(spies.createAudioSettingsController!.close).toHaveBeenCalledTimes(1);
    audioSettings.hidden = true;
    press(window, 'Escape');
    expect(spies.createNoteEditorController!.clearSelectedNote).toHaveBeenCalledTimes(1);
  });

  it('Escape typed into a field does nothing at the application level', () => {
    const { spies, deps } = recordingDependencies();
    composeApp(deps);
    press(document.getElementById('draft-input')!, 'Escape');
    expect(spies.createNoteEditorController!.clearSelectedNote).not.toHaveBeenCalled();
  });

  it('Return in the draft adds the draft; Shift+Return keeps the newline; an expired session adds nothing', () => {
    const { spies, deps } = recordingDependencies();
    const app = composeApp(deps);
    const draft = document.getElementById('draft-input')!;
    expect(press(draft, 'Enter').defaultPrevented).toBe(true);
    expect(spies.createNoteActionsController!.addDraftNote).toHaveBeenCalledTimes(1);
    expect(press(draft, 'Enter', { shiftKey: true }).defaultPrevented).toBe(false);
    expect(spies.createNoteActionsController!.addDraftNote).toHaveBeenCalledTimes(1);
    app.state.sessionExpired = true;
    press(draft, 'Enter');
    expect(spies.createNoteActionsController!.addDraftNote).toHaveBeenCalledTimes(1);
    expect(deps.showSessionExpiredLogin).toHaveBeenCalled();
  });

  it.each([
    ['sort-number', 'setSortMode', 'submitter'],
    ['sort-tag', 'setSortMode', 'tag'],
    ['sort-scene', 'setSortMode', 'scene'],
    ['sort-page', 'setSortMode', 'page'],
    ['view-todo', 'setCompletionView', 'todo'],
    ['view-completed', 'setCompletionView', 'completed'],
    ['notes-tab', 'setSidePanelTab', 'notes'],
  ])('#%s calls %s(%s)', (id, operation, value) => {
    const { spies, deps } = recordingDependencies();
    composeApp(deps);
    document.getElementById(id)!.click();
    expect(spies.createViewController![operation]).toHaveBeenCalledWith(value);
  });

  it('a click on the paper itself clears the selection, a click inside a row does not', () => {
    const { spies, deps } = recordingDependencies();
    composeApp(deps);
    const list = document.getElementById('notes-list')!;
    list.innerHTML = '<div class="notes-scroll-content"><article class="note-row"></article></div>';
    (list.querySelector('.note-row') as HTMLElement).click();
    expect(spies.createNoteEditorController!.clearSelectedNote).not.toHaveBeenCalled();
    (list.querySelector('.notes-scroll-content') as HTMLElement).click();
    list.click();
    expect(spies.createNoteEditorController!.clearSelectedNote).toHaveBeenCalledTimes(2);
  });
});

describe('project title', () => {
  beforeEach(() => mountSkeleton());

  it.each([
    ['  Hamlet  ', 'Hamlet', true],
    ['', 'Untitled Project', false],
    ['Untitled Project', 'Untitled Project', false],
  ])('committing %j keeps %j and sends it: %s', (typed, kept, sent) => {
    const { spies, deps } = recordingDependencies();
    const app = composeApp(deps);
    const field = document.getElementById('event-name-input') as HTMLInputElement;
    field.value = typed;
    field.dispatchEvent(new Event('blur'));
    expect(app.state.eventName).toBe(kept);
    expect(field.value).toBe(kept);
    expect(deps.persistState).toHaveBeenCalled();
    expect(spies.createSyncController!.saveProjectTitle).toHaveBeenCalledTimes(sent ? 1 : 0);
  });

  it('an expired session resets the field and keeps the old title', () => {
    const { spies, deps } = recordingDependencies();
    const app = composeApp(deps);
    app.state.sessionExpired = true;
    const field = document.getElementById('event-name-input') as HTMLInputElement;
    field.value = 'Macbeth';
    field.dispatchEvent(new Event('blur'));
    expect(app.state.eventName).toBe('Untitled Project');
    expect(field.value).toBe('Untitled Project');
    expect(spies.createSyncController!.saveProjectTitle).not.toHaveBeenCalled();
  });
});
