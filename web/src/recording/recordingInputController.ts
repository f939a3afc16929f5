// Hold-to-record input: the two record buttons (pointer) and the Space bar (window keys).
import type { AppState } from '../state';

export type ShortcutDisposition = 'ignore' | 'typing' | 'blocked' | 'record';

export function recordingShortcutDisposition({
  code,
  messagesOpen,
  target,
}: {
  code: string;
  messagesOpen: boolean;
  target: EventTarget | null;
}): ShortcutDisposition {
  if (code !== 'Space') return 'ignore';
  const tag = (target as Element | null)?.tagName?.toUpperCase?.() ?? '';
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return 'typing';
  if (messagesOpen) return 'blocked';
  return 'record';
}

interface RecordingOperations {
  startRecording: () => unknown;
  stopRecording: () => unknown;
}

export interface RecordingInputOptions {
  canRecordNotes: () => boolean;
  recording: RecordingOperations;
  requireSharedWorkspaceReady: () => boolean;
  state: AppState;
  unavailableMessage: () => string;
  /** Shows a refusal on the status line; the composition passes its permission status. */
  setStatus?: (message: string) => void;
  windowRef?: Window;
}

export function createRecordingInputController(options: RecordingInputOptions) {
  const { recording, state } = options;
  const win = options.windowRef ?? window;

  function showUnavailable(): void {
    const message = options.unavailableMessage();
    if (options.setStatus) {
      options.setStatus(message);
      return;
    }
    state.cloudStatus = message;
    const status = win.document.querySelector('#recording-status');
    if (status) status.textContent = message;
  }

  // Both the workspace and the role must allow recording; each refusal says why.
  function mayStart(): boolean {
    if (!options.requireSharedWorkspaceReady()) return false;
    if (!options.canRecordNotes()) {
      showUnavailable();
      return false;
    }
    return true;
  }

  function bindButton(button: HTMLElement | null | undefined): void {
    if (!button) return;
    button.addEventListener('pointerdown', (event) => {
      if (!mayStart()) {
        event.preventDefault();
        return;
      }
      try {
        button.setPointerCapture?.(event.pointerId);
      } catch {
        // A synthetic or already-ended pointer cannot be captured; the press still counts.
      }
      void recording.startRecording();
    });
    const release = (event: PointerEvent) => {
      try {
        if (button.hasPointerCapture?.(event.pointerId)) button.releasePointerCapture(event.pointerId);
      } catch {
        // Nothing to release.
      }
      void recording.stopRecording();
    };
    button.addEventListener('pointerup', release);
    button.addEventListener('pointercancel', release);
  }

  function disposition(event: KeyboardEvent): ShortcutDisposition {
    return recordingShortcutDisposition({
      code: event.code,
      messagesOpen: Boolean(state.messages?.dialogOpen),
      target: event.target,
    });
  }

  function bindEvents({
    recordButton,
    quickRecordButton,
  }: { recordButton?: HTMLElement | null; quickRecordButton?: HTMLElement | null } = {}): void {
    bindButton(recordButton);
    bindButton(quickRecordButton);
    win.addEventListener('keydown', (event) => {
      const kind = disposition(event);
      if (kind === 'ignore' || kind === 'typing') return;
      event.preventDefault();
      if (kind === 'blocked' || event.repeat) return;
      if (!mayStart()) return;
      void recording.startRecording();
    });
    win.addEventListener('keyup', (event) => {
      const kind = disposition(event);
      if (kind === 'ignore' || kind === 'typing') return;
      event.preventDefault();
      if (kind === 'blocked') return;
      void recording.stopRecording();
    });
  }

  return { bindEvents };
}
