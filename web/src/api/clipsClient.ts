// Audio clips: the team's phone recordings and this desktop's uploads.
import {
  DESKTOP_AUTH_HEADER_NAMES,
  PermissionSyncError,
  apiErrorFromResponse,
  authHeaders,
  callSettings,
  desktopClipFileName,
  jsonAuthHeaders,
  jsonText,
  responseJson,
  fetchWithNetworkRetry,
  sendServiceRequest,
  sendTeamRequest,
  teamEndpoint,
  type JsonBody,
  type RetryReport,
  type ServiceSession,
} from './shared';
import { isPlainObject } from '../utils';

export const DESKTOP_AUDIO_UPLOAD_HEADER_NAMES = Object.freeze({
  ...DESKTOP_AUTH_HEADER_NAMES,
  clientClipId: 'X-Vellumark-Client-Clip-Id',
  clipSizeBytes: 'X-Vellumark-Clip-Size-Bytes',
  contentType: 'Content-Type',
  durationSeconds: 'X-Vellumark-Duration-Seconds',
  fileName: 'X-Vellumark-File-Name',
  idempotencyKey: 'Idempotency-Key',
  localCreatedAt: 'X-Vellumark-Local-Created-At',
  noteId: 'X-Vellumark-Note-Id',
});

const CLIP_RETRY_DELAYS_MS = [1000, 3000];

export const CLIP_REQUESTS = Object.freeze({
  list: callSettings(
    'Could not reach Vellumark while checking audio clips.',
    'Could not load team clips.',
    'Audio clip list request',
    CLIP_RETRY_DELAYS_MS,
  ),
  download: callSettings(
    'Could not reach Vellumark while downloading audio.',
    'Could not download audio clip.',
    'Audio download request',
    CLIP_RETRY_DELAYS_MS,
    60000,
  ),
  remove: callSettings(
    'Could not reach Vellumark while deleting audio.',
    'Could not delete note audio.',
    'Audio delete request',
    CLIP_RETRY_DELAYS_MS,
  ),
  upload: callSettings(
    'Could not reach Vellumark while uploading audio. The clip is saved locally and will retry.',
    'Could not upload desktop audio.',
    'Audio upload request',
    CLIP_RETRY_DELAYS_MS,
    60000,
  ),
});

function clipPath(clipId: string, rest = ''): string {
  return `audio-clips/${encodeURIComponent(clipId)}${rest}`;
}

export async function fetchTeamClips(session: ServiceSession): Promise<JsonBody[]> {
  const body = await sendTeamRequest(
    teamEndpoint(session, 'audio-clips'),
    { method: 'GET', headers: authHeaders(session) },
    CLIP_REQUESTS.list,
  );
  return Array.isArray(body.clips) ? body.clips : [];
}

export async function downloadClipAudio(session: ServiceSession, clipId: string): Promise<Blob> {
  const response = await fetchWithNetworkRetry(
    teamEndpoint(session, clipPath(clipId, '/content')),
    { method: 'GET', headers: authHeaders(session) },
    CLIP_REQUESTS.download,
  );
  if (!response.ok) {
    throw apiErrorFromResponse(response, await responseJson(response), CLIP_REQUESTS.download.fallbackMessage);
  }
  return response.blob();
}

export async function deleteAudioClip(
  session: ServiceSession,
  clipId: string,
  options: { clientDeletedAt?: string } = {},
): Promise<JsonBody | null> {
  const { response, body } = await sendServiceRequest(
    teamEndpoint(session, clipPath(clipId)),
    {
      method: 'DELETE',
      headers: jsonAuthHeaders(session),
      body: jsonText({ clientDeletedAt: options.clientDeletedAt || new Date().toISOString() }),
    },
    CLIP_REQUESTS.remove,
  );
  if (response.status === 403) {
    const message =
      (typeof body?.message === 'string' && body.message.trim()) ||
      (typeof body?.error === 'string' && body.error.trim()) ||
      'This role cannot delete note audio.';
    throw new PermissionSyncError(message, typeof body?.requiredCapability === 'string' ? body.requiredCapability : '');
  }
  if (!response.ok) throw apiErrorFromResponse(response, body, CLIP_REQUESTS.remove.fallbackMessage);
  return isPlainObject(body?.clip) ? body.clip : null;
}

export interface AudioUpload {
  audio: Blob | ArrayBuffer | Uint8Array;
  contentType?: string;
  // The journal's clip id: sent as the idempotency key so a repeated upload of the
  // same recording is recognised by the service instead of stored twice.
  clientClipId?: string;
  durationSeconds?: number;
  fileName?: string;
  localCreatedAt?: string;
  noteId?: string;
  onRetry?: (report: RetryReport) => void;
}

function byteCount(audio: AudioUpload['audio']): number {
  if (audio instanceof Uint8Array) return audio.byteLength;
  if (audio instanceof ArrayBuffer) return audio.byteLength;
  return audio.size;
}

export function audioUploadHeaders(session: ServiceSession, upload: AudioUpload, now: Date = new Date()) {
  const names = DESKTOP_AUDIO_UPLOAD_HEADER_NAMES;
  const contentType = upload.contentType || 'audio/webm';
  const localCreatedAt = upload.localCreatedAt || now.toISOString();
  const duration = upload.durationSeconds;
  const extra: Record<string, string> = {
    [names.contentType]: contentType,
    [names.clipSizeBytes]: String(byteCount(upload.audio)),
    [names.durationSeconds]: String(typeof duration === 'number' && Number.isFinite(duration) ? duration : 0),
    [names.fileName]: upload.fileName || desktopClipFileName(localCreatedAt, contentType),
    [names.localCreatedAt]: localCreatedAt,
  };
  const clientClipId = String(upload.clientClipId ?? '').trim();
  if (clientClipId) {
    extra[names.idempotencyKey] = clientClipId;
    extra[names.clientClipId] = clientClipId;
  }
  if (upload.noteId) extra[names.noteId] = upload.noteId;
  return authHeaders(session, extra);
}

export async function uploadAudioClip(session: ServiceSession, upload: AudioUpload): Promise<JsonBody> {
  const body = await sendTeamRequest(
    teamEndpoint(session, 'audio-clips'),
    { method: 'POST', headers: audioUploadHeaders(session, upload), body: upload.audio as BodyInit },
    CLIP_REQUESTS.upload,
    upload.onRetry,
  );
  return isPlainObject(body.clip) ? body.clip : {};
}
