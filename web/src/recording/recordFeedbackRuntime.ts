// Readiness of the start and stop cues. The host plays them itself inside the start
// and stop commands, so here they are only prepared (at sign-in) and re-prepared
// (after a wake or an expiry, when the output device may have changed).
import { isNativeRecorderAvailable, primeNativeRecordCues } from '../local';

export interface CueOutcome {
  ok: boolean;
  error?: string;
  [field: string]: unknown;
}

type CueAction = 'prime' | 'recover';

export interface RecordFeedbackRuntimeOptions {
  isNativeAvailable?: () => boolean;
  primeNative?: () => Promise<unknown>;
  recoverNative?: () => Promise<unknown>;
  primeBrowser?: () => Promise<unknown>;
  recoverBrowser?: () => Promise<unknown>;
  log?: (message: string, detail?: unknown) => void;
}

// Without the host no cue is played, so there is nothing to prepare.
const browserCuesNeedNothing = async (): Promise<CueOutcome> => ({ ok: true, error: '' });

function errorText(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  return '';
}

export function createRecordFeedbackRuntime(options: RecordFeedbackRuntimeOptions = {}) {
  const isNativeAvailable = options.isNativeAvailable ?? isNativeRecorderAvailable;
  const primeNative = options.primeNative ?? primeNativeRecordCues;
  const recoverNative = options.recoverNative ?? primeNativeRecordCues;
  const primeBrowser = options.primeBrowser ?? browserCuesNeedNothing;
  const recoverBrowser = options.recoverBrowser ?? browserCuesNeedNothing;
  const log = options.log ?? ((message: string, detail?: unknown) => console.warn(message, detail));

  async function runNative(action: CueAction, call: () => Promise<unknown>): Promise<unknown> {
    const failure = `Vellumark could not ${action} native record cues.`;
    try {
      const result = (await call()) as CueOutcome | null;
      if (result && result.ok === false) log(failure, result.error || 'Unknown native audio error.');
      return result;
    } catch (error) {
      const message = errorText(error) || 'Unknown native audio error.';
      log(failure, message);
      return { error: message, ok: false };
    }
  }

  return {
    prime: () => (isNativeAvailable() ? runNative('prime', primeNative) : primeBrowser()),
    recover: () => (isNativeAvailable() ? runNative('recover', recoverNative) : recoverBrowser()),
  };
}

const runtimeRecordFeedback = createRecordFeedbackRuntime();

export const primeRuntimeRecordFeedback = () => runtimeRecordFeedback.prime();
export const recoverRuntimeRecordFeedback = () => runtimeRecordFeedback.recover();
