import { describe, expect, it, vi } from 'vitest';
import { createSelectedNoteIdleReleaseController, SELECTED_NOTE_IDLE_ACTIVITY_EVENTS } from './selectedNoteIdleRelease';

function setup(selected: string | null = 'n1') {
  vi.useFakeTimers();
  const target = new EventTarget();
  const state = { selected };
  const clearSelectedNote = vi.fn(() => {
    state.selected = null;
  });
  const controller = createSelectedNoteIdleReleaseController({
    clearSelectedNote,
    getSelectedNoteId: () => state.selected,
    activityTarget: target,
  });
  controller.bindEvents();
  return { target, state, clearSelectedNote, controller };
}

describe('selected-note idle release', () => {
  it('clears the selection after 45 seconds without activity', () => {
    const t = setup();
    t.controller.handleStateChange();
    vi.advanceTimersByTime(44_999);
    expect(t.clearSelectedNote).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(t.clearSelectedNote).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });

  it.each(SELECTED_NOTE_IDLE_ACTIVITY_EVENTS)('a %s event restarts the count', (name) => {
    const t = setup();
    t.controller.handleStateChange();
    vi.advanceTimersByTime(30_000);
    t.target.dispatchEvent(new Event(name));
    vi.advanceTimersByTime(30_000);
    expect(t.clearSelectedNote).not.toHaveBeenCalled();
    vi.advanceTimersByTime(15_000);
    expect(t.clearSelectedNote).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });

  it('follows the selection through renders: none cancels, another note starts afresh, the same keeps counting', () => {
    const t = setup();
    t.controller.handleStateChange();
    vi.advanceTimersByTime(40_000);
    t.controller.handleStateChange();
    vi.advanceTimersByTime(5_000);
    expect(t.clearSelectedNote).toHaveBeenCalledTimes(1);

    t.state.selected = 'n2';
    t.controller.handleStateChange();
    vi.advanceTimersByTime(40_000);
    t.state.selected = 'n3';
    t.controller.handleStateChange();
    vi.advanceTimersByTime(40_000);
    expect(t.clearSelectedNote).toHaveBeenCalledTimes(1);
    t.state.selected = null;
    t.controller.handleStateChange();
    vi.advanceTimersByTime(60_000);
    expect(t.clearSelectedNote).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });

  it('activity without a selection starts nothing, and a destroyed controller stops listening', () => {
    const t = setup(null);
    t.target.dispatchEvent(new Event('keydown'));
    vi.advanceTimersByTime(60_000);
    expect(t.clearSelectedNote).not.toHaveBeenCalled();
    t.state.selected = 'n1';
    t.controller.destroy();
    t.target.dispatchEvent(new Event('keydown'));
    vi.advanceTimersByTime(60_000);
    expect(t.clearSelectedNote).not.toHaveBeenCalled();
    vi.useRealTimers();
  });
});
