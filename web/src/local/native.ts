// The front end's only door to the desktop host. Every wrapper answers with its
// no-host value in a plain browser, so the notebook also runs without the host.
//
// The host's bridge object, defined before the document's own scripts run:
//
//   window.__vellumark = {
//     invoke(command, args): Promise<result>   rejects with the host's error sentence (a string)
//     listen(event, handler): () => void        host events; events sent before anyone listens
//                                               are held and handed to the first listener
//     Channel: new Channel(onmessage)           a reply channel; pass it as an argument and the
//                                               host's messages arrive at onmessage
//     currentWindow: { label: 'main', onFocusChanged(handler): () => void }
//                                               handler(focused: boolean) on every focus change
//     notification: { isPermissionGranted(), requestPermission(), sendNotification({title, body, group}) }
//   }
//
// Byte content (audio) arrives as a Uint8Array and may be sent as a Uint8Array,
// an ArrayBuffer or an array of integers 0-255. Use the wrappers below rather than
// the object itself; `listenForWindowFocusChanges` is the focus subscription.
import { isPlainObject } from '../utils';

export interface HostChannel {
  onmessage: (message: unknown) => void;
}

export interface HostWindow {
  label?: string;
  onFocusChanged(handler: (focused: boolean) => void): () => void;
}

export interface HostNotification {
  isPermissionGranted(): Promise<boolean>;
  requestPermission(): Promise<string>;
  sendNotification(options: { title: string; body?: string; group?: string }): Promise<unknown>;
}

export interface HostBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen?(event: string, handler: (payload: unknown) => void): () => void;
  Channel?: new (onmessage: (message: unknown) => void) => HostChannel;
  currentWindow?: HostWindow;
  notification?: HostNotification;
}

type AnyRecord = Record<string, unknown>;
/** A host answer read as a record: a JSON object, or null for anything else. */
export type HostRecord = Record<string, unknown>;

/** Journaled audio read back: the host's record with its bytes as a playable blob. */
export interface JournaledAudio extends HostRecord {
  blob: Blob;
  audioUrl: string;
}

/** A clip the host recorded, as the recording controller hands it on. */
export interface NativeRecordedClip extends JournaledAudio {
  audioBytes: Uint8Array;
  createdAt: Date;
  durationSeconds: number;
  native: true;
  transcript: string;
}
type Unsubscribe = () => void;

export const INVITE_LINK_EVENT = 'vellumark-invite-link';
export const PASSWORD_RESET_LINK_EVENT = 'vellumark-password-reset-link';
export const AUDIO_SETTINGS_EVENT = 'vellumark-audio-settings';
export const THIRD_PARTY_NOTICES_EVENT = 'vellumark-third-party-notices';

export const BROWSER_AUDIO_INPUT_INFO = Object.freeze({
  deviceName: 'Browser default input',
  usesMacosDefaultInput: false,
});
export const BROWSER_AUDIO_METER = Object.freeze({
  channels: 1,
  clipping: false,
  deviceName: 'Browser default input',
  peakAmplitude: 0,
  rmsAmplitude: 0,
  sampleRate: 0,
});
export const NO_INPUT_VOLUME = Object.freeze({
  available: false,
  message: 'Input level is controlled by your audio interface.',
  value: null,
});

export const UPDATE_CHECK_TIMEOUT_MS = 15000;
export const UPDATE_INSTALL_TIMEOUT_MS = 120000;

/** The host's bridge object, or null in a plain browser. */
export function getHostBridge(): HostBridge | null {
  const candidate = (globalThis as { __vellumark?: unknown }).__vellumark as HostBridge | undefined;
  return candidate && typeof candidate.invoke === 'function' ? candidate : null;
}

/**
 * The desktop program's version, defined before the document's scripts run, or '' in a
 * plain browser. It is the program's own: a release may be stamped into a built program,
 * and the page must then report the release, not the build it was bundled with.
 */
export function hostBuildVersion(): string {
  const version = (globalThis as { __vellumarkVersion?: unknown }).__vellumarkVersion;
  return typeof version === 'string' ? version.trim() : '';
}

/** The host's current window (for its focus subscription), or null in a plain browser. */
export function getNativeWindow(): HostWindow | null {
  const window = getHostBridge()?.currentWindow;
  return window && typeof window.onFocusChanged === 'function' ? window : null;
}

function invoke(bridge: HostBridge, command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return bridge.invoke(command, args);
}

async function invokeForRecord(
  bridge: HostBridge,
  command: string,
  args: Record<string, unknown> = {},
): Promise<HostRecord | null> {
  const answer = await bridge.invoke(command, args);
  return isPlainObject(answer) ? answer : null;
}

function teamName(session: unknown): string {
  const team = isPlainObject(session) ? session.team : null;
  const name = isPlainObject(team) ? team.name : '';
  return typeof name === 'string' ? name : '';
}

/** The bridge when there is one and the session names a team; else null. */
function teamBridge(session: unknown): { bridge: HostBridge; productionTeam: string } | null {
  const bridge = getHostBridge();
  const productionTeam = teamName(session);
  if (!bridge || productionTeam.trim() === '') return null;
  return { bridge, productionTeam };
}

function isPresent(value: unknown): boolean {
  return value !== null && value !== undefined;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function firstText(...values: unknown[]): string {
  for (const value of values) if (typeof value === 'string' && value !== '') return value;
  return '';
}

function toIsoText(value: unknown): string {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? new Date().toISOString() : value.toISOString();
  if (typeof value === 'string' && value !== '') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return new Date(value).toISOString();
  return new Date().toISOString();
}

function toBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  return new Uint8Array(0);
}

async function blobBytes(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer());
}

function fileExtensionFor(contentType: string): string {
  const type = contentType.toLowerCase();
  if (type.includes('wav')) return 'wav';
  if (type.includes('mp4') || type.includes('m4a')) return 'm4a';
  if (type.includes('ogg')) return 'ogg';
  return 'webm';
}

function parseObject(json: unknown): AnyRecord {
  if (typeof json !== 'string' || json === '') return {};
  try {
    const parsed = JSON.parse(json);
    return isPlainObject(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

function isTrueLike(value: unknown): boolean {
  if (value === true) return true;
  if (typeof value === 'number') return value !== 0 && !Number.isNaN(value);
  if (typeof value === 'string') return value !== '';
  return Array.isArray(value) || (value !== null && typeof value === 'object');
}

// ---- Result shaping (pure) ----

/** A host journal record as the front end uses it: its clipJson fields plus the record's own. */
export function parseJournaledAudioClip(record: unknown): AnyRecord | null {
  if (record === null || record === undefined) return null;
  const raw = record as AnyRecord;
  const parsed = parseObject(raw.clipJson);
  return {
    ...parsed,
    clipId: raw.clipId || parsed.clipId,
    contentType: raw.contentType || parsed.contentType || 'audio/wav',
    localPath: raw.localPath || parsed.localPath || '',
    rawRecord: record,
  };
}

/** The update the front end shows, from the host's DesktopUpdateMetadata. */
export function normalizeUpdateMetadata(metadata: unknown): AnyRecord {
  const m = (metadata && typeof metadata === 'object' ? metadata : {}) as AnyRecord;
  const r = (m.rawJson && typeof m.rawJson === 'object' ? m.rawJson : {}) as AnyRecord;
  const version = firstText(m.version);
  return {
    availableVersion: version,
    body: firstText(m.body, r.notes),
    currentVersion: firstText(m.currentVersion),
    date: firstText(m.date, r.pub_date),
    minimumSupportedVersion: firstText(r.minimum_supported_version, r.minimumSupportedVersion),
    rawJson: r,
    required: isTrueLike(r.required) || isTrueLike(r.is_required),
    version,
  };
}

function cleanTokens(result: unknown): string[] {
  if (!Array.isArray(result)) return [];
  return result.map((entry) => String(entry ?? '').trim()).filter((token) => token !== '');
}

function clampInputVolume(value: unknown): number {
  const number = Number(value ?? 0);
  if (!Number.isFinite(number)) return number > 0 ? 100 : 0;
  return Math.round(Math.min(100, Math.max(0, number)));
}

// ---- Project storage ----

export async function ensureLocalProjectFolder(session: unknown): Promise<HostRecord | null> {
  const host = teamBridge(session);
  if (!host) return null;
  return invokeForRecord(host.bridge, 'ensure_project_folder', { productionTeam: host.productionTeam });
}

export async function sqliteHealthCheck(session: unknown): Promise<HostRecord | null> {
  const host = teamBridge(session);
  if (!host) return null;
  return invokeForRecord(host.bridge, 'sqlite_health_check', { productionTeam: host.productionTeam });
}

export async function exportProjectRecoveryBundle(session: unknown): Promise<HostRecord | null> {
  const host = teamBridge(session);
  if (!host) return null;
  return invokeForRecord(host.bridge, 'export_project_recovery_bundle', { productionTeam: host.productionTeam });
}

export async function migrateLocalStateToSqlite(session: unknown, localState: unknown): Promise<HostRecord | null> {
  const host = teamBridge(session);
  if (!host || !isPresent(localState)) return null;
  return invokeForRecord(host.bridge, 'migrate_local_state_to_sqlite', {
    productionTeam: host.productionTeam,
    localStateJson: JSON.stringify(localState),
  });
}

export async function saveLocalStateToSqlite(session: unknown, localState: unknown): Promise<HostRecord | null> {
  const host = teamBridge(session);
  if (!host || !isPresent(localState)) return null;
  return invokeForRecord(host.bridge, 'save_local_state_to_sqlite', {
    productionTeam: host.productionTeam,
    localStateJson: JSON.stringify(localState),
  });
}

export async function loadLocalStateFromSqlite(session: unknown): Promise<HostRecord | null> {
  const host = teamBridge(session);
  if (!host) return null;
  const result = await invokeForRecord(host.bridge, 'load_local_state_from_sqlite', { productionTeam: host.productionTeam });
  if (result && result.loaded === true && typeof result.stateJson === 'string' && result.stateJson !== '') {
    return { ...result, localState: JSON.parse(result.stateJson) };
  }
  return result;
}

// One damaged row must not keep every other queued change from being replayed: it
// reads as no operation, which the outbox replay skips.
function parsedOperation(operationJson: unknown): AnyRecord {
  if (typeof operationJson !== 'string' || operationJson === '') return {};
  try {
    const parsed: unknown = JSON.parse(operationJson);
    return isPlainObject(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

export async function loadSyncOperationsFromSqlite(session: unknown): Promise<AnyRecord[]> {
  const host = teamBridge(session);
  if (!host) return [];
  const result = await invokeForRecord(host.bridge, 'load_sync_operations_from_sqlite', {
    productionTeam: host.productionTeam,
  });
  const operations = Array.isArray(result?.operations) ? result.operations.filter(isPlainObject) : [];
  return operations.map((record) => ({ ...record, operation: parsedOperation(record.operationJson) }));
}

export async function saveSyncOperationToSqlite(session: unknown, operation: unknown): Promise<HostRecord | null> {
  const host = teamBridge(session);
  if (!host || !isPresent(operation)) return null;
  return invokeForRecord(host.bridge, 'save_sync_operation_to_sqlite', {
    productionTeam: host.productionTeam,
    operationJson: JSON.stringify(operation),
  });
}

export async function removeSyncOperationFromSqlite(session: unknown, operationId: unknown): Promise<HostRecord | null> {
  const host = teamBridge(session);
  if (!host || !operationId) return null;
  return invokeForRecord(host.bridge, 'remove_sync_operation_from_sqlite', {
    productionTeam: host.productionTeam,
    operationId: String(operationId),
  });
}

// ---- Audio journal ----

/** Journals a clip captured on this computer. */
export async function journalAudioClip(session: unknown, clip: AnyRecord | null | undefined): Promise<AnyRecord | null> {
  const host = teamBridge(session);
  const blob = clip?.blob instanceof Blob ? clip.blob : undefined;
  if (!host || !clip || !blob) return null;
  const clipId = text(clip.clipId);
  const result = await invoke(host.bridge, 'journal_audio_clip', {
    productionTeam: host.productionTeam,
    clip: {
      audioBytes: await blobBytes(blob),
      clipId,
      contentType: firstText(clip.contentType, blob.type) || 'audio/wav',
      createdAt: toIsoText(clip.createdAt),
      durationSeconds: typeof clip.durationSeconds === 'number' ? clip.durationSeconds : 0,
      fileName: firstText(clip.fileName) || `${clipId}.wav`,
      noteId: clip.noteId,
    },
  });
  return parseJournaledAudioClip(result);
}

/** Journals a phone clip downloaded from the service, so it plays offline later. */
export async function mirrorDownloadedAudioClip(
  session: unknown,
  { blob, clip, noteId }: { blob?: Blob | null; clip?: AnyRecord | null; noteId?: unknown } = {},
): Promise<AnyRecord | null> {
  const host = teamBridge(session);
  if (!host || !blob || !clip || !clip.clipId) return null;
  const clipId = String(clip.clipId);
  const contentType = firstText(clip.contentType, clip.mimeType, blob.type) || 'audio/webm';
  const transcriptText = text(clip.transcriptText);
  const result = await invoke(host.bridge, 'journal_audio_clip', {
    productionTeam: host.productionTeam,
    clip: {
      audioBytes: await blobBytes(blob),
      clipId,
      contentType,
      createdAt: toIsoText(clip.localCreatedAt || clip.uploadedAt),
      deviceLabel: text(clip.deviceLabel),
      durationSeconds: typeof clip.durationSeconds === 'number' ? clip.durationSeconds : 0,
      fileName: firstText(clip.fileName) || `${clipId}.${fileExtensionFor(contentType)}`,
      noteId,
      remoteClipId: clipId,
      source: 'phone',
      transcriptText,
      transcriptionStatus: firstText(clip.transcriptionStatus) || (transcriptText ? 'done' : 'pending'),
      uploadedAt: text(clip.uploadedAt),
      uploadStatus: 'downloaded',
    },
  });
  return parseJournaledAudioClip(result);
}

export async function loadPendingAudioClipsFromSqlite(session: unknown): Promise<AnyRecord[]> {
  const host = teamBridge(session);
  if (!host) return [];
  const result = await invokeForRecord(host.bridge, 'load_pending_audio_clips_from_sqlite', {
    productionTeam: host.productionTeam,
  });
  const clips: unknown[] = Array.isArray(result?.clips) ? result.clips : [];
  return clips.map((record) => parseJournaledAudioClip(record)).filter((clip): clip is AnyRecord => clip !== null);
}

export async function readJournaledAudioClip(session: unknown, clipId: unknown): Promise<JournaledAudio | null> {
  const host = teamBridge(session);
  if (!host || !clipId) return null;
  const result = await invokeForRecord(host.bridge, 'read_journaled_audio_clip', {
    productionTeam: host.productionTeam,
    clipId: String(clipId),
  });
  if (!result) return null;
  const blob = new Blob([toBytes(result.audioBytes) as BlobPart], { type: firstText(result.contentType) || 'audio/wav' });
  return { ...result, blob, audioUrl: URL.createObjectURL(blob) };
}

export async function updateJournaledAudioClip(session: unknown, clip: AnyRecord | null | undefined): Promise<AnyRecord | null> {
  const host = teamBridge(session);
  if (!host || !clip?.clipId) return null;
  const result = await invoke(host.bridge, 'update_journaled_audio_clip', {
    productionTeam: host.productionTeam,
    clipId: String(clip.clipId),
    clipJson: JSON.stringify(clip),
  });
  return parseJournaledAudioClip(result);
}

// ---- Recorder and cues ----

export function isNativeRecorderAvailable(): boolean {
  return getHostBridge() !== null;
}

async function simple(command: string, noHost: HostRecord | null, args: Record<string, unknown> = {}): Promise<HostRecord | null> {
  const bridge = getHostBridge();
  if (!bridge) return noHost;
  return invokeForRecord(bridge, command, args);
}

export const primeNativeRecorder = (): Promise<HostRecord | null> => simple('prime_native_recorder', null);
export const primeNativeRecordCues = (): Promise<HostRecord | null> => simple('prime_native_record_cues', null);
export const invalidateNativeRecordCues = (): Promise<HostRecord | null> => simple('invalidate_native_record_cues', null);

export function startNativeRecording(requestId: string | null = null): Promise<HostRecord | null> {
  return simple('start_native_recording', null, { requestId });
}

export async function cancelNativeRecordingStart(requestId: unknown): Promise<void> {
  const bridge = getHostBridge();
  if (!bridge || !requestId) return;
  await invoke(bridge, 'cancel_native_recording_start', { requestId: String(requestId) });
}

/** The finished clip as the recording controller hands it on (blob, object URL, start time). */
export async function stopNativeRecording(): Promise<NativeRecordedClip | null> {
  const bridge = getHostBridge();
  if (!bridge) return null;
  const result = await invokeForRecord(bridge, 'stop_native_recording');
  if (!result) return null;
  const audioBytes = toBytes(result.audioBytes);
  const blob = new Blob([audioBytes as BlobPart], { type: firstText(result.contentType) || 'audio/wav' });
  const startedAt = Number(result.startedAtUnixMs);
  return {
    ...result,
    audioBytes,
    blob,
    // No URL for an empty clip: nothing would play it and nothing would revoke it.
    audioUrl: blob.size > 0 ? URL.createObjectURL(blob) : '',
    createdAt: Number.isFinite(startedAt) && startedAt > 0 ? new Date(startedAt) : new Date(),
    durationSeconds: Number(result.durationSeconds) || 0,
    native: true,
    transcript: '',
  };
}

export async function releaseNativeRecorder(): Promise<void> {
  const bridge = getHostBridge();
  if (!bridge) return;
  await invoke(bridge, 'release_native_recorder');
}

export const getNativeAudioInputInfo = (): Promise<HostRecord | null> =>
  simple('native_audio_input_info', { ...BROWSER_AUDIO_INPUT_INFO });
export const getNativeAudioMeter = (): Promise<HostRecord | null> => simple('native_audio_meter', { ...BROWSER_AUDIO_METER });

// ---- Input level ----

export const getMacosInputVolumeInfo = (): Promise<HostRecord | null> => simple('macos_input_volume_info', { ...NO_INPUT_VOLUME });

export function setMacosInputVolume(value?: unknown): Promise<HostRecord | null> {
  return simple('set_macos_input_volume', { ...NO_INPUT_VOLUME }, { value: clampInputVolume(value) });
}

export async function openMacosSoundSettings(): Promise<boolean> {
  const bridge = getHostBridge();
  if (!bridge) return false;
  await invoke(bridge, 'open_macos_sound_settings');
  return true;
}

// ---- Deep links and host events ----

export async function takePendingInviteTokens(): Promise<string[]> {
  const bridge = getHostBridge();
  if (!bridge) return [];
  return cleanTokens(await invoke(bridge, 'take_pending_invite_tokens'));
}

export async function takePendingPasswordResetTokens(): Promise<string[]> {
  const bridge = getHostBridge();
  if (!bridge) return [];
  return cleanTokens(await invoke(bridge, 'take_pending_password_reset_tokens'));
}

function listen(event: string, callback: unknown, deliver: (payload: unknown) => void): Unsubscribe | null {
  const bridge = getHostBridge();
  if (!bridge || typeof bridge.listen !== 'function' || typeof callback !== 'function') return null;
  return bridge.listen(event, deliver);
}

function deepLinkListener(event: string, callback: unknown): Unsubscribe | null {
  return listen(event, callback, (payload) => {
    const link = (payload ?? {}) as AnyRecord;
    const token = String(link.token ?? '').trim();
    if (!token) return;
    (callback as (link: { token: string; url: string }) => void)({ token, url: String(link.url ?? '') });
  });
}

export function listenForDeepLinkInvites(callback: (link: { token: string; url: string }) => void) {
  return deepLinkListener(INVITE_LINK_EVENT, callback);
}

export function listenForDeepLinkPasswordResets(callback: (link: { token: string; url: string }) => void) {
  return deepLinkListener(PASSWORD_RESET_LINK_EVENT, callback);
}

export function listenForAudioSettingsRequests(callback: () => void) {
  return listen(AUDIO_SETTINGS_EVENT, callback, () => callback());
}

export function listenForThirdPartyNoticesRequests(callback: (notices: string) => void) {
  return listen(THIRD_PARTY_NOTICES_EVENT, callback, (payload) =>
    callback(typeof payload === 'string' ? payload : payload === null || payload === undefined ? '' : String(payload)),
  );
}

/** The host window's focus subscription: callback(focused) on every change. */
export function listenForWindowFocusChanges(callback: (focused: boolean) => void): Unsubscribe | null {
  const window = getNativeWindow();
  if (!window || typeof callback !== 'function') return null;
  return window.onFocusChanged((focused) => callback(Boolean(focused)));
}

// ---- System notifications ----

export async function isNotificationPermissionGranted(): Promise<boolean> {
  const service = getHostBridge()?.notification;
  if (!service) return false;
  return Boolean(await service.isPermissionGranted());
}

export async function requestNotificationPermission(): Promise<string> {
  const service = getHostBridge()?.notification;
  if (!service) return 'denied';
  return service.requestPermission();
}

export async function sendSystemNotification(options: { title: string; body?: string; group?: string }): Promise<boolean> {
  const service = getHostBridge()?.notification;
  if (!service) return false;
  await service.sendNotification(options);
  return true;
}

// ---- Updates, system URLs and restart ----

export async function checkAppUpdate({ timeoutMs = UPDATE_CHECK_TIMEOUT_MS }: { timeoutMs?: number } = {}) {
  const bridge = getHostBridge();
  if (!bridge) return { unsupported: true };
  const result = await invoke(bridge, 'check_desktop_update', { timeoutMs });
  return result === null || result === undefined ? null : normalizeUpdateMetadata(result);
}

export async function downloadAndInstallAppUpdate(
  update: AnyRecord | null | undefined,
  onEvent?: (event: unknown) => void,
  { timeoutMs = UPDATE_INSTALL_TIMEOUT_MS }: { timeoutMs?: number } = {},
): Promise<void> {
  const bridge = getHostBridge();
  if (!bridge) throw new Error('Updates require the desktop app.');
  if (!update || !update.version) throw new Error('No update is ready to install.');
  if (typeof bridge.Channel !== 'function') throw new Error('Update progress channel is unavailable.');
  const channel = new bridge.Channel((message) => {
    if (typeof onEvent === 'function') onEvent(message);
  });
  await invoke(bridge, 'install_pending_desktop_update', { onEvent: channel, timeoutMs });
}

export async function prepareForSystemUpdatePrompt(): Promise<boolean> {
  const bridge = getHostBridge();
  if (!bridge) return false;
  await invoke(bridge, 'prepare_for_system_update_prompt');
  return true;
}

export async function openExternalUrl(url: string): Promise<boolean> {
  const bridge = getHostBridge();
  if (!bridge) {
    globalThis.open?.(url, '_blank', 'noopener');
    return false;
  }
  await invoke(bridge, 'open_system_url', { url });
  return true;
}

export async function restartDesktopApp(): Promise<boolean> {
  const bridge = getHostBridge();
  if (!bridge) return false;
  await invoke(bridge, 'restart_app');
  return true;
}
