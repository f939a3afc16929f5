// Going to the background and coming back. In the background the notebook holds
// nothing it does not need: the microphone is released, the pollers stop and the
// held note lock is given back. Coming back restarts them in a fixed order, local
// audio first (it must not wait behind the lock release still under way), and every
// step is dropped when a newer transition started or the window left again. (The
// composition also suspends on the document's page-hide event.)
import type { DesktopActivityController } from './activity';

export interface LifecycleCollaborators {
  activity: Pick<DesktopActivityController, 'isActive' | 'subscribe' | 'bindEvents'>;
  appUpdates: {
    pauseBackgroundNetwork(): void;
    resumeForegroundNetwork(options: { checkRequiredGate: boolean }): Promise<unknown>;
  };
  messages: { pauseBackgroundNetwork(): void; resumeForegroundNetwork(): unknown };
  reacquireSelectedNote: () => Promise<unknown>;
  recording: { releaseMic(): Promise<unknown> };
  sleepRecovery: {
    cancelAudioRecovery(): void;
    recoverAudioNow(reason: string): Promise<unknown>;
    recoverNow(reason: string, options: { prepareAudio: boolean }): Promise<unknown>;
  };
  sync: {
    suspendBackgroundNetwork(options: { reason: string }): Promise<unknown>;
    resumeForegroundNetwork(options: { reason: string }): Promise<unknown>;
  };
}

export interface DesktopLifecycleCoordinator {
  start(): Promise<void>;
  suspendNow(reason?: string): Promise<unknown>;
  resumeNow(reason?: string): Promise<boolean>;
  dispose(): void;
}

export function createDesktopLifecycleCoordinator(options: LifecycleCollaborators): DesktopLifecycleCoordinator {
  const { activity, appUpdates, messages, reacquireSelectedNote, recording, sleepRecovery, sync } = options;
  let generation = 0;
  let unsubscribe: (() => void) | null = null;
  let started: Promise<void> | null = null;
  let disposed = false;

  async function suspendNow(reason = 'background'): Promise<unknown> {
    generation += 1;
    sleepRecovery.cancelAudioRecovery();
    const released = recording.releaseMic();
    messages.pauseBackgroundNetwork();
    appUpdates.pauseBackgroundNetwork();
    const suspended = sync.suspendBackgroundNetwork({ reason });
    await released;
    return suspended;
  }

  async function resumeNow(reason = 'foreground'): Promise<boolean> {
    generation += 1;
    const current = generation;
    const overtaken = () => current !== generation || !activity.isActive();
    // Not awaited: the microphone comes back while the server still releases the lock.
    sleepRecovery
      .recoverAudioNow(`foreground:${reason}`)
      .catch((error) => console.error('Vellumark could not prepare the microphone again.', error));
    await sync.resumeForegroundNetwork({ reason });
    if (overtaken()) return false;
    messages.resumeForegroundNetwork();
    const recovered = Boolean(await sleepRecovery.recoverNow(`foreground:${reason}`, { prepareAudio: false }));
    if (overtaken()) return false;
    await reacquireSelectedNote();
    if (overtaken()) return false;
    await appUpdates.resumeForegroundNetwork({ checkRequiredGate: !recovered });
    return true;
  }

  // Activity-driven transitions are not awaited by anyone: their failures are logged.
  function follow(active: boolean, change: { reason: string }): void {
    if (disposed) return;
    const run = active ? resumeNow(change.reason) : suspendNow(change.reason);
    run.catch((error) => console.error('Vellumark could not follow the window to the background or back.', error));
  }

  function start(): Promise<void> {
    if (started) return started;
    unsubscribe = activity.subscribe(follow);
    started = (async () => {
      await activity.bindEvents();
      if (!disposed && !activity.isActive()) await suspendNow('initial-inactive');
    })();
    return started;
  }

  function dispose(): void {
    disposed = true;
    generation += 1;
    unsubscribe?.();
    unsubscribe = null;
  }

  return { start, suspendNow, resumeNow, dispose };
}
