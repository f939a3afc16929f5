// A selected note left untouched lets its edit lock go, so a colleague is not kept
// out by a desktop nobody is using: 45 seconds without a key, pointer, wheel, focus
// or input event clears the selection (committing any pending edit first).
export const SELECTED_NOTE_IDLE_RELEASE_MS = 45_000;
export const SELECTED_NOTE_IDLE_ACTIVITY_EVENTS = Object.freeze(['focusin', 'input', 'keydown', 'pointerdown', 'wheel']);

export interface SelectedNoteIdleReleaseOptions {
  clearSelectedNote: () => void;
  getSelectedNoteId: () => string | null;
  activityTarget?: Pick<EventTarget, 'addEventListener' | 'removeEventListener'> | null;
  events?: readonly string[];
  delayMs?: number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export function createSelectedNoteIdleReleaseController(options: SelectedNoteIdleReleaseOptions) {
  const delay = options.delayMs ?? SELECTED_NOTE_IDLE_RELEASE_MS;
  const events = options.events ?? SELECTED_NOTE_IDLE_ACTIVITY_EVENTS;
  const setTimer = options.setTimer ?? ((run: () => void, ms: number) => setTimeout(run, ms));
  const clearTimer = options.clearTimer ?? ((handle: unknown) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  const target = options.activityTarget === undefined ? (typeof window === 'undefined' ? null : window) : options.activityTarget;

  let handle: unknown = null;
  let timedNoteId: string | null = null;
  let bound = false;

  function cancel(): void {
    if (handle !== null) clearTimer(handle);
    handle = null;
    timedNoteId = null;
  }

  function start(noteId: string): void {
    if (handle !== null) clearTimer(handle);
    timedNoteId = noteId;
    handle = setTimer(() => {
      handle = null;
      timedNoteId = null;
      if (options.getSelectedNoteId()) options.clearSelectedNote();
    }, delay);
  }

  function resetTimer(): void {
    const selected = options.getSelectedNoteId();
    if (!selected) cancel();
    else start(selected);
  }

  /** After every full render: the timer follows the selection. */
  function handleStateChange(): void {
    const selected = options.getSelectedNoteId();
    if (!selected) cancel();
    else if (handle === null || selected !== timedNoteId) start(selected);
  }

  const onActivity = () => resetTimer();

  function bindEvents(): void {
    if (bound || !target) return;
    bound = true;
    for (const name of events) target.addEventListener(name, onActivity, { capture: true, passive: true });
  }

  function destroy(): void {
    cancel();
    if (!bound || !target) return;
    bound = false;
    for (const name of events) target.removeEventListener(name, onActivity, { capture: true });
  }

  return { bindEvents, destroy, handleStateChange, resetTimer };
}

export type SelectedNoteIdleReleaseController = ReturnType<typeof createSelectedNoteIdleReleaseController>;
