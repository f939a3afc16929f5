import { describe, expect, it, vi } from 'vitest';
import { deferred } from '../deferred.fixture';
import { createDesktopActivityController } from './activity';
import { createDesktopLifecycleCoordinator } from './lifecycle';

// Collaborators that write every call into one journal, so order can be checked.
function setUp({ active = true } = {}) {
  const journal: string[] = [];
  const activity = createDesktopActivityController({ documentRef: null, windowRef: null, getNativeWindow: () => null });
  activity.setActive(active, 'test');
  const syncResume = { next: null as null | Promise<unknown> };
  const recoverResult = { value: true as unknown };
  const log =
    <T = void>(name: string, result?: T) =>
    (...args: unknown[]): T => {
      journal.push(args.length ? `${name} ${JSON.stringify(args)}` : name);
      return result as T;
    };
  const collaborators = {
    activity,
    appUpdates: {
      pauseBackgroundNetwork: log('updates.pause'),
      resumeForegroundNetwork: log('updates.resume', Promise.resolve()),
    },
    messages: { pauseBackgroundNetwork: log('messages.pause'), resumeForegroundNetwork: log('messages.resume') },
    reacquireSelectedNote: log('reacquireSelectedNote', Promise.resolve()),
    recording: { releaseMic: log('recording.releaseMic', Promise.resolve()) },
    sleepRecovery: {
      cancelAudioRecovery: log('sleep.cancelAudio'),
      recoverAudioNow: log('sleep.recoverAudio', Promise.resolve()),
      recoverNow: async (...args: unknown[]) => {
        log('sleep.recoverNow')(...args);
        return recoverResult.value;
      },
    },
    sync: {
      suspendBackgroundNetwork: log('sync.suspend', Promise.resolve('suspended')),
      resumeForegroundNetwork: async (...args: unknown[]) => {
        log('sync.resume')(...args);
        return syncResume.next;
      },
    },
  };
  const lifecycle = createDesktopLifecycleCoordinator(collaborators);
  return { journal, activity, lifecycle, syncResume, recoverResult, collaborators };
}

describe('createDesktopLifecycleCoordinator', () => {
  it('suspends: audio recovery cancelled, microphone released, pollers paused, then sync', async () => {
    const { journal, lifecycle } = setUp();
    await expect(lifecycle.suspendNow('window-blur')).resolves.toBe('suspended');
    expect(journal).toEqual([
      'sleep.cancelAudio',
      'recording.releaseMic',
      'messages.pause',
      'updates.pause',
      'sync.suspend [{"reason":"window-blur"}]',
    ]);
  });

  it('resumes audio first without waiting, then sync, messages, recovery, the note lock and updates', async () => {
    const { journal, lifecycle, syncResume } = setUp();
    const lockReleased = deferred<boolean>();
    syncResume.next = lockReleased.promise;
    const resumed = lifecycle.resumeNow('window-focus');
    // Audio recovery started while sync still waits for the lock release.
    expect(journal).toEqual(['sleep.recoverAudio ["foreground:window-focus"]', 'sync.resume [{"reason":"window-focus"}]']);
    lockReleased.resolve(true);
    await expect(resumed).resolves.toBe(true);
    expect(journal.slice(2)).toEqual([
      'messages.resume',
      'sleep.recoverNow ["foreground:window-focus",{"prepareAudio":false}]',
      'reacquireSelectedNote',
      // The recovery just checked the required-update gate.
      'updates.resume [{"checkRequiredGate":false}]',
    ]);
  });

  it('asks the update checks for the required gate when no recovery ran', async () => {
    const { journal, lifecycle, recoverResult } = setUp();
    recoverResult.value = false;
    await lifecycle.resumeNow('document-visible');
    expect(journal.at(-1)).toBe('updates.resume [{"checkRequiredGate":true}]');
  });

  it('away and back quickly: the first resumption stops at its next check, only the latest runs to the end', async () => {
    const { journal, activity, lifecycle, syncResume } = setUp();
    const firstRelease = deferred<boolean>();
    syncResume.next = firstRelease.promise;
    const first = lifecycle.resumeNow('first');
    activity.setActive(false, 'test');
    const suspended = lifecycle.suspendNow('away');
    activity.setActive(true, 'test');
    syncResume.next = Promise.resolve(true);
    const latest = lifecycle.resumeNow('latest');
    firstRelease.resolve(true);
    await suspended;
    await expect(first).resolves.toBe(false);
    await expect(latest).resolves.toBe(true);
    expect(journal.filter((line) => line.startsWith('sleep.recoverNow'))).toEqual([
      'sleep.recoverNow ["foreground:latest",{"prepareAudio":false}]',
    ]);
    expect(journal.filter((line) => line.startsWith('updates.resume'))).toHaveLength(1);
  });

  it('stops a resumption when the window left again without a new transition', async () => {
    const { journal, activity, lifecycle, syncResume } = setUp();
    const release = deferred<boolean>();
    syncResume.next = release.promise;
    const resumed = lifecycle.resumeNow('focus');
    activity.setActive(false, 'quiet');
    release.resolve(true);
    await expect(resumed).resolves.toBe(false);
    expect(journal).not.toContain('messages.resume');
  });

  it('follows activity changes once started and suspends at once when starting inactive', async () => {
    const inactive = setUp({ active: false });
    await inactive.lifecycle.start();
    expect(inactive.journal).toContain('sync.suspend [{"reason":"initial-inactive"}]');

    const { journal, activity, lifecycle } = setUp();
    await lifecycle.start();
    expect(journal).toEqual([]);
    activity.setActive(false, 'window-blur');
    await vi.waitFor(() => expect(journal).toContain('sync.suspend [{"reason":"window-blur"}]'));
    activity.setActive(true, 'native-focus');
    await vi.waitFor(() => expect(journal.at(-1)).toBe('updates.resume [{"checkRequiredGate":false}]'));

    lifecycle.dispose();
    const before = journal.length;
    activity.setActive(false, 'after-dispose');
    await Promise.resolve();
    expect(journal).toHaveLength(before);
  });

  it('passes a collaborator failure to a direct caller and only logs it for activity changes', async () => {
    const { activity, lifecycle, collaborators } = setUp();
    collaborators.sync.suspendBackgroundNetwork = () => Promise.reject(new Error('lock release failed'));
    await expect(lifecycle.suspendNow('direct')).rejects.toThrow('lock release failed');
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await lifecycle.start();
    activity.setActive(false, 'window-blur');
    await vi.waitFor(() => expect(logged).toHaveBeenCalled());
    logged.mockRestore();
  });
});
