import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as native from './native';

type Call = { command: string; args: Record<string, any> };

/** A stand-in for window.__vellumark: answers from a table and records every call. */
function installHost(answers: Record<string, unknown | ((args: any) => unknown)> = {}, extra: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const bridge = {
    invoke: vi.fn(async (command: string, args: Record<string, any> = {}) => {
      calls.push({ command, args });
      const answer = answers[command];
      if (answer instanceof Error) throw answer.message;
      return typeof answer === 'function' ? (answer as (a: any) => unknown)(args) : answer ?? null;
    }),
    listen: (event: string, handler: (payload: unknown) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
    ...extra,
  };
  (globalThis as any).__vellumark = bridge;
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((handler) => handler(payload));
  return { calls, emit, bridge };
}

const session = { team: { name: 'Hamlet 2026' } };
const noTeam = { team: { name: '' } };

afterEach(() => {
  delete (globalThis as any).__vellumark;
  vi.restoreAllMocks();
});

describe('without the host', () => {
  const clip = { blob: new Blob(['x']), clipId: 'c1' };
  const cases: Array<[string, () => Promise<unknown> | unknown, unknown]> = [
    ['ensureLocalProjectFolder', () => native.ensureLocalProjectFolder(session), null],
    ['sqliteHealthCheck', () => native.sqliteHealthCheck(session), null],
    ['exportProjectRecoveryBundle', () => native.exportProjectRecoveryBundle(session), null],
    ['migrateLocalStateToSqlite', () => native.migrateLocalStateToSqlite(session, { notes: [] }), null],
    ['saveLocalStateToSqlite', () => native.saveLocalStateToSqlite(session, { notes: [] }), null],
    ['loadLocalStateFromSqlite', () => native.loadLocalStateFromSqlite(session), null],
    ['loadSyncOperationsFromSqlite', () => native.loadSyncOperationsFromSqlite(session), []],
    ['saveSyncOperationToSqlite', () => native.saveSyncOperationToSqlite(session, { id: 'op' }), null],
    ['removeSyncOperationFromSqlite', () => native.removeSyncOperationFromSqlite(session, 'op'), null],
    ['journalAudioClip', () => native.journalAudioClip(session, clip), null],
    ['mirrorDownloadedAudioClip', () => native.mirrorDownloadedAudioClip(session, { blob: clip.blob, clip }), null],
    ['loadPendingAudioClipsFromSqlite', () => native.loadPendingAudioClipsFromSqlite(session), []],
    ['readJournaledAudioClip', () => native.readJournaledAudioClip(session, 'c1'), null],
    ['updateJournaledAudioClip', () => native.updateJournaledAudioClip(session, clip), null],
    ['isNativeRecorderAvailable', () => native.isNativeRecorderAvailable(), false],
    ['primeNativeRecorder', () => native.primeNativeRecorder(), null],
    ['primeNativeRecordCues', () => native.primeNativeRecordCues(), null],
    ['invalidateNativeRecordCues', () => native.invalidateNativeRecordCues(), null],
    ['startNativeRecording', () => native.startNativeRecording('r1'), null],
    ['cancelNativeRecordingStart', () => native.cancelNativeRecordingStart('r1'), undefined],
    ['stopNativeRecording', () => native.stopNativeRecording(), null],
    ['releaseNativeRecorder', () => native.releaseNativeRecorder(), undefined],
    ['getNativeAudioInputInfo', () => native.getNativeAudioInputInfo(), { deviceName: 'Browser default input', usesMacosDefaultInput: false }],
    [
      'getNativeAudioMeter',
      () => native.getNativeAudioMeter(),
      { channels: 1, clipping: false, deviceName: 'Browser default input', peakAmplitude: 0, rmsAmplitude: 0, sampleRate: 0 },
    ],
    [
      'getMacosInputVolumeInfo',
      () => native.getMacosInputVolumeInfo(),
      { available: false, message: 'Input level is controlled by your audio interface.', value: null },
    ],
    [
      'setMacosInputVolume',
      () => native.setMacosInputVolume(50),
      { available: false, message: 'Input level is controlled by your audio interface.', value: null },
    ],
    ['openMacosSoundSettings', () => native.openMacosSoundSettings(), false],
    ['takePendingInviteTokens', () => native.takePendingInviteTokens(), []],
    ['takePendingPasswordResetTokens', () => native.takePendingPasswordResetTokens(), []],
    ['listenForDeepLinkInvites', () => native.listenForDeepLinkInvites(() => {}), null],
    ['listenForDeepLinkPasswordResets', () => native.listenForDeepLinkPasswordResets(() => {}), null],
    ['listenForAudioSettingsRequests', () => native.listenForAudioSettingsRequests(() => {}), null],
    ['listenForThirdPartyNoticesRequests', () => native.listenForThirdPartyNoticesRequests(() => {}), null],
    ['listenForWindowFocusChanges', () => native.listenForWindowFocusChanges(() => {}), null],
    ['checkAppUpdate', () => native.checkAppUpdate(), { unsupported: true }],
    ['prepareForSystemUpdatePrompt', () => native.prepareForSystemUpdatePrompt(), false],
    ['restartDesktopApp', () => native.restartDesktopApp(), false],
    ['isNotificationPermissionGranted', () => native.isNotificationPermissionGranted(), false],
    ['requestNotificationPermission', () => native.requestNotificationPermission(), 'denied'],
    ['sendSystemNotification', () => native.sendSystemNotification({ title: 't' }), false],
  ];
  it.each(cases)('%s answers its no-host value', async (_name, call, expected) => {
    expect(await call()).toEqual(expected);
  });

  it('refuses to install updates and opens external pages in a new browsing context', async () => {
    await expect(native.downloadAndInstallAppUpdate({ version: '1.0.0' }, () => {})).rejects.toThrow(
      'Updates require the desktop app.',
    );
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    expect(await native.openExternalUrl('https://example.test/releases/desktop/')).toBe(false);
    expect(open).toHaveBeenCalledWith('https://example.test/releases/desktop/', '_blank', 'noopener');
  });
});

describe('with the host', () => {
  it('never calls the host for project storage without a signed-in team', async () => {
    const { calls } = installHost();
    for (const s of [null, undefined, {}, noTeam, { team: { name: '   ' } }]) {
      expect(await native.ensureLocalProjectFolder(s)).toBeNull();
      expect(await native.saveLocalStateToSqlite(s, {})).toBeNull();
      expect(await native.loadSyncOperationsFromSqlite(s)).toEqual([]);
      expect(await native.loadPendingAudioClipsFromSqlite(s)).toEqual([]);
      expect(await native.readJournaledAudioClip(s, 'c1')).toBeNull();
    }
    // Missing inputs count as nothing to do, too.
    expect(await native.saveLocalStateToSqlite(session, null)).toBeNull();
    expect(await native.saveSyncOperationToSqlite(session, undefined)).toBeNull();
    expect(await native.removeSyncOperationFromSqlite(session, '')).toBeNull();
    expect(await native.updateJournaledAudioClip(session, { clipId: '' })).toBeNull();
    expect(await native.journalAudioClip(session, { clipId: 'c1' })).toBeNull();
    expect(await native.mirrorDownloadedAudioClip(session, { blob: new Blob(['a']), clip: {} })).toBeNull();
    await native.cancelNativeRecordingStart('');
    expect(calls).toEqual([]);
  });

  it('sends the team and the JSON texts the host expects', async () => {
    const { calls } = installHost({ save_local_state_to_sqlite: { ok: true } });
    expect(await native.saveLocalStateToSqlite(session, { notes: [1] })).toEqual({ ok: true });
    await native.saveSyncOperationToSqlite(session, { id: 'op1', kind: 'push' });
    await native.removeSyncOperationFromSqlite(session, 'op1');
    expect(calls).toEqual([
      { command: 'save_local_state_to_sqlite', args: { productionTeam: 'Hamlet 2026', localStateJson: '{"notes":[1]}' } },
      {
        command: 'save_sync_operation_to_sqlite',
        args: { productionTeam: 'Hamlet 2026', operationJson: '{"id":"op1","kind":"push"}' },
      },
      { command: 'remove_sync_operation_from_sqlite', args: { productionTeam: 'Hamlet 2026', operationId: 'op1' } },
    ]);
  });

  it.each([
    [150, 100],
    [-3, 0],
    ['42.6', 43],
    [undefined, 0],
    ['loud', 0],
    [49.5, 50],
  ])('setMacosInputVolume(%s) sends %s', async (given, sent) => {
    const { calls } = installHost({ set_macos_input_volume: { available: true, message: '', value: sent } });
    await native.setMacosInputVolume(given);
    expect(calls[0]).toEqual({ command: 'set_macos_input_volume', args: { value: sent } });
  });

  it('parses stored state and sync operations', async () => {
    installHost({
      load_local_state_from_sqlite: { loaded: true, stateJson: '{"notes":[]}' },
      load_sync_operations_from_sqlite: {
        operations: [
          { operationId: 'a', operationJson: '{"kind":"push"}' },
          { operationId: 'b', operationJson: '' },
        ],
      },
    });
    expect(await native.loadLocalStateFromSqlite(session)).toEqual({
      loaded: true,
      stateJson: '{"notes":[]}',
      localState: { notes: [] },
    });
    expect(await native.loadSyncOperationsFromSqlite(session)).toEqual([
      { operationId: 'a', operationJson: '{"kind":"push"}', operation: { kind: 'push' } },
      { operationId: 'b', operationJson: '', operation: {} },
    ]);

    installHost({ load_local_state_from_sqlite: { loaded: false, stateJson: '{"x":1}' }, load_sync_operations_from_sqlite: {} });
    expect(await native.loadLocalStateFromSqlite(session)).toEqual({ loaded: false, stateJson: '{"x":1}' });
    expect(await native.loadSyncOperationsFromSqlite(session)).toEqual([]);

    installHost({
      load_sync_operations_from_sqlite: {
        operations: [{ operationJson: '{broken' }, { operationJson: '[1]' }, { operationJson: '{"kind":"push"}' }],
      },
    });
    expect((await native.loadSyncOperationsFromSqlite(session)).map((record) => record.operation)).toEqual([
      {},
      {},
      { kind: 'push' },
    ]);
  });

  it('passes host error sentences on unchanged', async () => {
    installHost({ ensure_project_folder: new Error('Production team name is required.') });
    await expect(native.ensureLocalProjectFolder(session)).rejects.toBe('Production team name is required.');
  });

  it('collects deep-link tokens trimmed, without empties, and tolerates a non-array', async () => {
    installHost({ take_pending_invite_tokens: [' abc ', '', '  ', 'def'], take_pending_password_reset_tokens: 'abc' });
    expect(await native.takePendingInviteTokens()).toEqual(['abc', 'def']);
    expect(await native.takePendingPasswordResetTokens()).toEqual([]);
  });

  it('hands host events to listeners in the shapes the screens use', () => {
    const { emit } = installHost();
    const invites: unknown[] = [];
    const notices: string[] = [];
    let audioSettings = 0;
    const stop = native.listenForDeepLinkInvites((link) => invites.push(link));
    native.listenForThirdPartyNoticesRequests((text) => notices.push(text));
    native.listenForAudioSettingsRequests(() => audioSettings++);
    expect(typeof stop).toBe('function');
    expect(native.listenForDeepLinkPasswordResets('not a function' as any)).toBeNull();

    emit('vellumark-invite-link', { token: ' abc ', url: 'vellumark://invite/abc' });
    emit('vellumark-invite-link', { token: '  ', url: 'vellumark://invite/' });
    emit('vellumark-third-party-notices', '# Notices');
    emit('vellumark-third-party-notices', null);
    emit('vellumark-audio-settings', null);
    stop!();
    emit('vellumark-invite-link', { token: 'later', url: 'x' });

    expect(invites).toEqual([{ token: 'abc', url: 'vellumark://invite/abc' }]);
    expect(notices).toEqual(['# Notices', '']);
    expect(audioSettings).toBe(1);
  });

  it('subscribes to the window focus through the host window', () => {
    const handlers: Array<(focused: boolean) => void> = [];
    const unsubscribe = () => {};
    installHost({}, { currentWindow: { label: 'main', onFocusChanged: (h: (f: boolean) => void) => (handlers.push(h), unsubscribe) } });
    const seen: boolean[] = [];
    expect(native.listenForWindowFocusChanges((focused) => seen.push(focused))).toBe(unsubscribe);
    handlers[0](false);
    handlers[0](true);
    expect(seen).toEqual([false, true]);
  });
});

describe('audio clips', () => {
  beforeEach(() => {
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:clip');
  });

  it('journals a captured clip with its bytes and defaults', async () => {
    const { calls } = installHost({ journal_audio_clip: { clipId: 'c1', clipJson: '{"noteId":"n1"}', localPath: '/p/c1.wav' } });
    const blob = new Blob([new Uint8Array([1, 2, 3])], { type: '' });
    const created = new Date('2026-03-01T10:00:00.000Z');
    const record = await native.journalAudioClip(session, { blob, clipId: 'c1', noteId: 'n1', createdAt: created });
    const sent = calls[0].args.clip;
    expect(Array.from(sent.audioBytes as Uint8Array)).toEqual([1, 2, 3]);
    expect({ ...sent, audioBytes: undefined }).toEqual({
      audioBytes: undefined,
      clipId: 'c1',
      contentType: 'audio/wav',
      createdAt: '2026-03-01T10:00:00.000Z',
      durationSeconds: 0,
      fileName: 'c1.wav',
      noteId: 'n1',
    });
    expect(record).toMatchObject({ noteId: 'n1', clipId: 'c1', contentType: 'audio/wav', localPath: '/p/c1.wav' });
  });

  it.each([
    [{ contentType: 'audio/mp4' }, 'audio/mp4', 'c9.m4a'],
    [{ mimeType: 'audio/ogg; codecs=opus' }, 'audio/ogg; codecs=opus', 'c9.ogg'],
    [{}, 'audio/x-wav', 'c9.wav'],
    [{ fileName: 'take.webm' }, 'audio/x-wav', 'take.webm'],
  ])('mirrors a downloaded phone clip %o as %s named %s', async (fields, type, fileName) => {
    const { calls } = installHost({ journal_audio_clip: null });
    const blob = new Blob(['abc'], { type: 'audio/x-wav' });
    await native.mirrorDownloadedAudioClip(session, {
      blob,
      clip: { clipId: 'c9', uploadedAt: '2026-03-02T00:00:00.000Z', transcriptText: 'Lights up', ...fields },
      noteId: 'n9',
    });
    const sent = calls[0].args.clip;
    expect(sent).toMatchObject({
      clipId: 'c9',
      remoteClipId: 'c9',
      contentType: type,
      createdAt: '2026-03-02T00:00:00.000Z',
      deviceLabel: '',
      durationSeconds: 0,
      fileName,
      noteId: 'n9',
      source: 'phone',
      transcriptText: 'Lights up',
      transcriptionStatus: 'done',
      uploadedAt: '2026-03-02T00:00:00.000Z',
      uploadStatus: 'downloaded',
    });
  });

  it('reads journaled audio into a typed blob and an object URL', async () => {
    installHost({ read_journaled_audio_clip: { audioBytes: new Uint8Array([82, 73, 70, 70]), clipId: 'c1', contentType: '' } });
    const clip = (await native.readJournaledAudioClip(session, 'c1'))!;
    expect(clip.blob.type).toBe('audio/wav');
    expect(new Uint8Array(await clip.blob.arrayBuffer())).toEqual(new Uint8Array([82, 73, 70, 70]));
    expect(clip.audioUrl).toBe('blob:clip');
  });

  it('turns a host recording into the clip the recording controller hands on', async () => {
    installHost({
      stop_native_recording: {
        audioBytes: [1, 2, 3, 4],
        contentType: 'audio/wav',
        durationSeconds: 1.5,
        startedAtUnixMs: Date.UTC(2026, 2, 1),
        cuePlayback: { ok: true, error: null, outputDeviceName: 'Speakers' },
      },
    });
    const clip = (await native.stopNativeRecording())!;
    expect(clip.blob.size).toBe(4);
    expect(clip.audioUrl).toBe('blob:clip');
    expect(clip.createdAt.toISOString()).toBe('2026-03-01T00:00:00.000Z');
    expect(clip).toMatchObject({ native: true, transcript: '', durationSeconds: 1.5, cuePlayback: { ok: true } });

    installHost({ stop_native_recording: { audioBytes: [], contentType: 'audio/wav', startedAtUnixMs: 1 } });
    const empty = (await native.stopNativeRecording())!;
    expect(empty.blob.size).toBe(0);
    expect(empty.audioUrl).toBe('');
  });
});

describe('parseJournaledAudioClip', () => {
  it.each([
    [null, null],
    [
      { clipId: 'c1', clipJson: 'not json', contentType: '', localPath: '' },
      { clipId: 'c1', contentType: 'audio/wav', localPath: '', rawRecord: 'self' },
    ],
    [
      { clipId: '', clipJson: '{"clipId":"p1","contentType":"audio/webm","localPath":"/a","noteId":"n"}' },
      { clipId: 'p1', contentType: 'audio/webm', localPath: '/a', noteId: 'n', rawRecord: 'self' },
    ],
    [
      { clipId: 'r1', contentType: 'audio/mp4', localPath: '/r', clipJson: '{"clipId":"p1","contentType":"audio/webm"}' },
      { clipId: 'r1', contentType: 'audio/mp4', localPath: '/r', rawRecord: 'self' },
    ],
    [{ clipId: 'c2', clipJson: '[1,2]' }, { clipId: 'c2', contentType: 'audio/wav', localPath: '', rawRecord: 'self' }],
  ])('%o', (record, expected) => {
    const parsed = native.parseJournaledAudioClip(record);
    expect(parsed).toEqual(expected && { ...expected, rawRecord: record });
  });
});

describe('updates', () => {
  it.each([
    [
      { version: '0.4.0', currentVersion: '0.3.199', body: '', date: '', rawJson: { notes: 'Fixes', pub_date: '2026-03-01', required: 1 } },
      { availableVersion: '0.4.0', version: '0.4.0', currentVersion: '0.3.199', body: 'Fixes', date: '2026-03-01', required: true },
    ],
    [
      { version: '0.4.0', body: 'Own notes', rawJson: { minimum_supported_version: '0.3.0', is_required: 'yes' } },
      { body: 'Own notes', minimumSupportedVersion: '0.3.0', required: true },
    ],
    [{ rawJson: { minimumSupportedVersion: '0.2.0', required: 0 } }, { version: '', minimumSupportedVersion: '0.2.0', required: false }],
    [{ rawJson: { required: [] } }, { required: true }],
    [{ rawJson: { required: '' } }, { required: false }],
    [{}, { availableVersion: '', body: '', currentVersion: '', date: '', minimumSupportedVersion: '', rawJson: {}, required: false, version: '' }],
  ])('normalizeUpdateMetadata(%o)', (metadata, expected) => {
    expect(native.normalizeUpdateMetadata(metadata)).toMatchObject(expected);
  });

  it('checks with the default timeout and keeps a null answer', async () => {
    const { calls } = installHost({ check_desktop_update: null });
    expect(await native.checkAppUpdate()).toBeNull();
    expect(calls[0]).toEqual({ command: 'check_desktop_update', args: { timeoutMs: 15000 } });
  });

  it('installs through a reply channel and refuses without a version or a channel', async () => {
    const messages: unknown[] = [];
    class FakeChannel {
      constructor(public onmessage: (message: unknown) => void) {}
    }
    const { calls } = installHost(
      {
        install_pending_desktop_update: (args: any) => {
          args.onEvent.onmessage({ event: 'Started', data: { contentLength: 10 } });
          return null;
        },
      },
      { Channel: FakeChannel },
    );
    await expect(native.downloadAndInstallAppUpdate({ version: '' }, () => {})).rejects.toThrow('No update is ready to install.');
    await native.downloadAndInstallAppUpdate({ version: '0.4.0' }, (m) => messages.push(m));
    expect(messages).toEqual([{ event: 'Started', data: { contentLength: 10 } }]);
    expect(calls[0].args.timeoutMs).toBe(120000);
    expect(calls[0].args.onEvent).toBeInstanceOf(FakeChannel);

    installHost({});
    await expect(native.downloadAndInstallAppUpdate({ version: '0.4.0' }, () => {})).rejects.toThrow(
      'Update progress channel is unavailable.',
    );
  });
});
