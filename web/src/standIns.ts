// INERT STAND-INS for controllers that are not composed yet; only app.ts imports this.
//
// Each stand-in has the controller's name and its operations, so the composition root
// is already in its final shape; every operation does nothing and reports nothing
// (getters answer the "nothing there" value). Where the real module exists its stand-in
// is typed against the real factory (`ReturnType<typeof createX>`), so a stand-in that
// drifts from it fails the type check. Where it does not exist yet, the interface here
// is the contract the real controller takes over. When a controller is composed, its
// stand-in goes from this file and app.ts takes the real factory.
//
// Still standing in, and the issue that composes each:
//   createMessagesController, createTeamDialogRenderer                       issue 17
import type { Elements } from './dom';
import type { AppState } from './state';
import type { SyncController } from './sync';

const noop = (): void => undefined;
const resolveFalse = async (): Promise<boolean> => false;
const resolveNothing = async (): Promise<void> => undefined;

interface RegionOptions {
  state: AppState;
  els: Elements;
}

// ---- issue 17: the team workspace ----

export interface MessagesControllerOptions {
  confirmDestructiveAction: (request: { actionLabel: string; body: string; title: string }) => Promise<boolean>;
  els: Elements;
  isAppActive: () => boolean;
  isAudioFeedbackProtected: () => boolean;
  onSessionExpired: () => void;
  persist: () => void;
  renderer: { render(): void; renderNotes(): void };
  state: AppState;
  sync: SyncController;
}

export interface MessagesController {
  activateFromSession(session: unknown): Promise<boolean>;
  bindEvents(): void;
  clearSourceNoteSelection(options?: { renderNotes?: boolean }): void;
  close(): void;
  open(): Promise<void>;
  pauseBackgroundNetwork(): void;
  refresh(): Promise<void>;
  reset(): void;
  resumeForegroundNetwork(): void;
  selectThread(threadId: string): Promise<void>;
  toggleNoteSelection(noteId: string): void;
}

export function createMessagesController(_options: MessagesControllerOptions): MessagesController {
  return {
    activateFromSession: resolveFalse,
    bindEvents: noop,
    clearSourceNoteSelection: noop,
    close: noop,
    open: resolveNothing,
    pauseBackgroundNetwork: noop,
    refresh: resolveNothing,
    reset: noop,
    resumeForegroundNetwork: noop,
    selectThread: resolveNothing,
    toggleNoteSelection: noop,
  };
}

/** The team manager dialog. */
export function createTeamDialogRenderer(_options: RegionOptions) {
  return { renderTeamDialog: noop };
}
