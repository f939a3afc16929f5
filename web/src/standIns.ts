// INERT STAND-INS for controllers that do not exist yet.
//
// Each export has the real controller's name and operations so the composition root
// is already in its final shape; every operation does nothing and reports nothing
// (getters answer the "nothing there" value). When a controller is built, its module
// replaces the one export here and app.ts imports it from the new module instead.
/* eslint-disable @typescript-eslint/no-unused-vars */

type Options = Record<string, unknown>;
const noop = (..._args: unknown[]): void => undefined;
const resolveFalse = async (..._args: unknown[]): Promise<boolean> => false;
const resolveNothing = async (..._args: unknown[]): Promise<void> => undefined;

export function createDesktopActivityController(_options: Options = {}) {
  return {
    isActive: (): boolean => true,
    subscribe: (_listener: unknown, _options?: unknown) => noop,
    setActive: (_value: boolean, _reason?: string): boolean => false,
    bindEvents: resolveNothing,
    destroy: noop,
  };
}

export function createThirdPartyNoticesController(_options: Options = {}) {
  return { bindEvents: noop, open: noop, close: noop, dispose: noop };
}

export function createSyncController(_options: Options = {}) {
  return {
    queueNotePush: resolveNothing,
    queueNoteDelete: resolveNothing,
    syncSharedNotes: resolveNothing,
    refreshSharedNotebookFromServer: resolveNothing,
    restoreQueuedSyncOperations: resolveNothing,
    hasPendingSharedNoteOperations: (): boolean => false,
    retrySync: resolveNothing,
    resetTransientSyncState: noop,
    markSessionExpired: noop,
    startClipPolling: noop,
    stopClipPolling: noop,
    suspendBackgroundNetwork: resolveNothing,
    resumeForegroundNetwork: resolveNothing,
    saveProjectTitle: resolveNothing,
    updateSyncButton: noop,
    acquireSelectedNoteLock: resolveFalse,
    refreshNoteLocks: resolveNothing,
    releaseOwnedNoteLock: resolveNothing,
    syncTeamTags: resolveNothing,
    saveTagDefinition: resolveNothing,
    saveTagEdit: resolveNothing,
    tagEditContext: (..._args: unknown[]): null => null,
    deleteTagDefinition: resolveNothing,
    checkForServerNotes: resolveNothing,
    downloadAvailableNotes: resolveNothing,
    hydrateLocalAudioForNotes: resolveNothing,
  };
}

export function createAppUpdateController(_options: Options = {}) {
  return {
    bindEvents: noop,
    checkForUpdates: resolveNothing,
    checkRequiredUpdateGate: resolveFalse,
    startRequiredUpdateGateChecks: noop,
    scheduleQuietCheck: noop,
    pauseBackgroundNetwork: noop,
    resumeForegroundNetwork: resolveNothing,
  };
}

export function createMessagesController(_options: Options = {}) {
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

export function createSleepRecoveryController(_options: Options = {}) {
  return {
    bindEvents: noop,
    checkForWakeGap: noop,
    recoverNow: resolveNothing,
    recoverAudioNow: resolveNothing,
    cancelAudioRecovery: noop,
    dispose: noop,
  };
}

export function createAuthController(_options: Options = {}) {
  return {
    handleDesktopLogin: (event?: Event) => event?.preventDefault(),
    applyCloudSession: noop,
    restoreLoginFields: noop,
    showRecoveryPlaceholder: noop,
    hideRecoveryPanel: noop,
    handleRecoveryKeydown: noop,
    setLoginBusy: noop,
  };
}

export function createLocalProjectController(_options: Options = {}) {
  return {
    bindPersistenceMirror: noop,
    prepareLocalProjectFolder: resolveNothing,
    restoreStateFromSqlite: resolveFalse,
    queueSqliteStateMirror: noop,
    flushSqliteStateMirror: resolveNothing,
  };
}

export function createNoteEditorController(_options: Options = {}) {
  return {
    bindEvents: noop,
    selectNote: noop,
    clearSelectedNote: noop,
    findSelectedNote: (): null => null,
    commitSelectedNoteEditor: resolveNothing,
    isNoteLockedByOther: (..._args: unknown[]): boolean => false,
    classifyNoteNow: resolveNothing,
    classifyPendingNotes: resolveNothing,
  };
}

export function createDesktopLifecycleCoordinator(_options: Options = {}) {
  return { start: resolveNothing, suspendNow: resolveNothing, resumeNow: resolveNothing, dispose: noop };
}

export function createSelectedNoteIdleReleaseController(_options: Options = {}) {
  return { bindEvents: noop, destroy: noop, handleStateChange: noop, resetTimer: noop };
}

export function createTagController(_options: Options = {}) {
  return {
    bindEvents: noop,
    openTagManager: noop,
    closeTagManager: noop,
    editTag: noop,
    removeTag: resolveNothing,
    removeAssignedTeamMember: noop,
    removeTagFromSelectedNote: noop,
    toggleManualNoteTag: noop,
    resetTagForm: noop,
    reconcileTagEditor: noop,
    saveTagFromForm: resolveNothing,
  };
}

export function createStartupController(_options: Options = {}) {
  return { openCloudSession: resolveFalse };
}

export function isRequiredUpdateGateActive(_state: unknown): boolean {
  return false;
}

export function requiredUpdateMessage(_state: unknown): string {
  return 'Update Vellumark before continuing in this shared notebook.';
}

export function showSessionExpiredLogin(_options: Options = {}): void {}

// The service's note classification call.
export const classifyNote = resolveNothing;

export interface ProcessingStatus {
  kind: string;
  label: string;
  title: string;
  busy?: boolean;
}

// The processing pill of a note row; no pill until clip processing is built.
export function noteProcessingStatus(_note: unknown): ProcessingStatus | null {
  return null;
}

// Sub-renderers of other regions, composed by the main renderer.
export function createSelectedNotePanelRenderer(_options: Options = {}) {
  return { renderSelectedNote: noop, renderSelectedNoteTags: noop, renderNoteTagPicker: noop };
}

export function createTagDialogRenderer(_options: Options = {}) {
  return { renderTags: noop };
}

export function createTeamDialogRenderer(_options: Options = {}) {
  return { renderTeamDialog: noop };
}

export function createUpdateDialogRenderer(_options: Options = {}) {
  return { renderAppUpdateControls: noop };
}

export function renderSyncHealth(_options: Options = {}): void {}

