// The sign-in screen is painted before the notebook is composed, so for a moment
// the document takes input with nobody listening. Held here: a form submitted in
// that moment (Return in a field, the Sign In button) must not submit natively
// (that would reload the page and drop what was typed), and it, like a click on a
// plain button, is handed to the composed page in the order it happened. Typed
// text needs no help, it stays in its field; the fields it went into are noted so
// the composition does not fill them with saved values over the user's own.

export interface EarlyInputHold {
  /** True when the user typed into this field before the page was composed. */
  edited(field: Element | null | undefined): boolean;
  /** Stops holding and replays the held submits and clicks, oldest first. */
  release(): void;
}

type Held = { kind: 'submit'; form: HTMLFormElement } | { kind: 'click'; button: HTMLElement };

export function holdEarlyInput(doc: Document): EarlyInputHold {
  const held: Held[] = [];
  const edited = new WeakSet<Element>();
  let holding = true;

  const onSubmit = (event: Event) => {
    event.preventDefault();
    const form = event.target as HTMLFormElement | null;
    if (form && form.tagName === 'FORM') held.push({ kind: 'submit', form });
  };
  const onClick = (event: Event) => {
    const button = (event.target as Element | null)?.closest?.('button');
    // Submit buttons arrive as the submit they cause.
    if (button && button.getAttribute('type') === 'button') held.push({ kind: 'click', button: button as HTMLElement });
  };
  const onInput = (event: Event) => {
    if (event.target instanceof Element) edited.add(event.target);
  };

  doc.addEventListener('submit', onSubmit, true);
  doc.addEventListener('click', onClick, true);
  doc.addEventListener('input', onInput, true);

  return {
    edited: (field) => Boolean(field && edited.has(field)),
    release() {
      if (!holding) return;
      holding = false;
      doc.removeEventListener('submit', onSubmit, true);
      doc.removeEventListener('click', onClick, true);
      doc.removeEventListener('input', onInput, true);
      for (const entry of held.splice(0)) {
        if (entry.kind === 'click') entry.button.click();
        // A dispatched submit event never submits natively; the page's own handler takes it.
        else entry.form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
      }
    },
  };
}

/**
 * Runs `then` once the document has had its first chance to paint: after the next
 * animation frame, or at once when the document is not shown (no frame would come).
 * A frame that never arrives (a window kept off screen) costs at most `fallbackMs`.
 */
export function afterFirstPaint(win: Window, then: () => void, fallbackMs = 200): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    then();
  };
  if (win.document.visibilityState === 'hidden' || typeof win.requestAnimationFrame !== 'function') {
    win.setTimeout(run, 0);
    return;
  }
  // The frame's callbacks run before its paint; the task after them runs after it.
  win.requestAnimationFrame(() => win.setTimeout(run, 0));
  win.setTimeout(run, fallbackMs);
}
