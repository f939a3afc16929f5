// Why an update may not be installed right now: installing ends with a restart, so
// nothing that would be lost by one may be under way.
import type { AppState } from './state';

type SafetyState = Pick<AppState, 'recordingStartedAt' | 'audioFinalizingCount' | 'localOutboxWarning'>;

export function updateInstallBlockReason(state: SafetyState): string {
  if (state.recordingStartedAt) return 'Finish the current recording before installing the update.';
  if ((state.audioFinalizingCount ?? 0) > 0) return 'Finish saving the current recording before installing the update.';
  if (state.localOutboxWarning) return 'Local save failed. Keep Vellumark open and retry before installing the update.';
  return '';
}
