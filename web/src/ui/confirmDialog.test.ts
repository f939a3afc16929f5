import { describe, expect, it } from 'vitest';
import { createConfirmDialog } from './confirmDialog';

const request = { title: 'Delete this note?', body: 'It cannot be <b>undone</b>.', actionLabel: 'Delete note' };

describe('confirmDestructiveAction', () => {
  it.each([
    ['the action button', (overlay: Element) => (overlay.querySelector('.danger-button') as HTMLElement).click(), true],
    ['Cancel', (overlay: Element) => (overlay.querySelector('.secondary-button') as HTMLElement).click(), false],
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })), false],
    ['a click beside the dialog', (overlay: Element) => (overlay as HTMLElement).click(), false],
  ])('%s answers %s and removes the overlay', async (_name, act, expected) => {
    const { confirmDestructiveAction } = createConfirmDialog();
    const answer = confirmDestructiveAction(request);
    const overlay = document.querySelector('.confirm-overlay')!;
    expect(overlay.querySelector('h2')!.textContent).toBe('Delete this note?');
    expect(overlay.querySelector('p')!.textContent).toBe('It cannot be <b>undone</b>.');
    act(overlay);
    await expect(answer).resolves.toBe(expected);
    expect(document.querySelector('.confirm-overlay')).toBeNull();
  });

  it('answers a second request with no while one is open', async () => {
    const { confirmDestructiveAction } = createConfirmDialog();
    const first = confirmDestructiveAction(request);
    await expect(confirmDestructiveAction(request)).resolves.toBe(false);
    expect(document.querySelectorAll('.confirm-overlay')).toHaveLength(1);
    (document.querySelector('.danger-button') as HTMLElement).click();
    await expect(first).resolves.toBe(true);
  });
});
