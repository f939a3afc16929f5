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
//   createSyncController, createSleepRecoveryController, renderSyncHealth,
//   teamTagSyncFor (the team tag sync as the tag manager calls it)           issue 15
import type { Elements } from './dom';
import type { AppState } from './state';
import type { SyncController, SyncControllerOptions } from './sync';
import type { TagControllerSync } from './ui';

const noop = (): void => undefined;
const resolveFalse = async (): Promise<boolean> => false;
const resolveNothing = async (): Promise<void> => undefined;
const resolveZero = async (): Promise<number> => 0;

interface RegionOptions {
  state: AppState;
  els: Elements;
}

// ---- issue 15: the shared notebook, live ----

export function createSyncController(_options: SyncControllerOptions): SyncController {
  return {
    queueNotePush: resolveNothing,
    queueNoteDelete: resolveNothing,
    syncSharedNotes: resolveNothing,
    refreshSharedNotebookFromServer: resolveNothing,
    restoreQueuedSyncOperations: async () => [],
    hasPendingSharedNoteOperations: () => false,
    retrySync: resolveNothing,
    resetTransientSyncState: noop,
    markSessionExpired: noop,
    markSyncSuccess: noop,
    markSyncFailure: noop,
    markClipPollSuccess: noop,
    markClipPollFailure: noop,
    mergeSharedNote: () => false,
    startClipPolling: noop,
    stopClipPolling: noop,
    suspendBackgroundNetwork: resolveNothing,
    resumeForegroundNetwork: resolveFalse,
    updateSyncButton: noop,
    acquireSelectedNoteLock: resolveNothing,
    refreshNoteLocks: resolveFalse,
    releaseOwnedNoteLock: resolveNothing,
    heartbeatOwnedNoteLock: resolveNothing,
    checkForServerNotes: resolveZero,
    downloadAvailableNotes: resolveZero,
    hydrateLocalAudioForNotes: resolveZero,
    saveProjectTitle: resolveNothing,
    syncTeamTags: resolveNothing,
    saveTagDefinition: resolveNothing,
    saveTagEdit: resolveNothing,
    tagEditContext: () => null,
    deleteTagDefinition: resolveNothing,
  };
}

export interface SleepRecoveryOptions {
  isAppActive: () => boolean;
  isCaptureActive: () => boolean;
  recoverAudioFeedback: () => Promise<unknown>;
  recoverMessages: () => Promise<unknown>;
  recoverRecording: () => Promise<boolean>;
  waitForAudioRelease: () => Promise<unknown>;
  recordingPipeline: unknown;
  requiredUpdateGate: (options?: { silent?: boolean }) => Promise<boolean>;
  state: AppState;
  sync: SyncController;
}

export interface SleepRecoveryController {
  bindEvents(options?: { foregroundEvents?: boolean }): void;
  checkForWakeGap(): void;
  recoverNow(reason?: string): Promise<void>;
  recoverAudioNow(): Promise<void>;
  cancelAudioRecovery(): void;
  dispose(): void;
}

export function createSleepRecoveryController(_options: SleepRecoveryOptions): SleepRecoveryController {
  return {
    bindEvents: noop,
    checkForWakeGap: noop,
    recoverNow: resolveNothing,
    recoverAudioNow: resolveNothing,
    cancelAudioRecovery: noop,
    dispose: noop,
  };
}

/** The sync-health block of the capture area. */
export function renderSyncHealth(_options: RegionOptions): void {}

/**
 * The team tag sync as the tag manager calls it, until the sync controller that carries
 * it is composed: nothing is sent and every write answers as not dispatched.
 */
export function teamTagSyncFor(sync: SyncController): TagControllerSync {
  return {
    saveTagEdit: async () => ({ status: 'failed', notDispatched: true }),
    deleteTagDefinition: resolveFalse,
    tagEditContext: () => '',
    queueNotePush: (note) => sync.queueNotePush(note),
  };
}
