// The required-update gate: while a release marked required is known and not yet
// installed and restarted, shared notebook work (sync, editing, tags, team
// management, recording) stops and says why.
import type { AppState } from './state';

export const REQUIRED_UPDATE_SHARED_WORK_MESSAGE = 'Update Vellumark before continuing in this shared notebook.';

// "current", "idle" and "unsupported" end the gate: a check that found nothing newer,
// or a build that cannot check, must not keep the notebook closed.
const GATED_STATUSES = new Set(['checking', 'available', 'downloading', 'installing', 'installed', 'error']);

type GateState = Pick<AppState, 'appUpdate'>;

export function isRequiredUpdateGateActive(state: GateState): boolean {
  const update = state.appUpdate;
  return Boolean(update?.required) && GATED_STATUSES.has(update.status);
}

export function requiredUpdateMessage(state: GateState): string {
  const version = String(state.appUpdate?.availableVersion ?? '').trim();
  return version
    ? `Update Vellumark to ${version} before continuing in this shared notebook.`
    : REQUIRED_UPDATE_SHARED_WORK_MESSAGE;
}
