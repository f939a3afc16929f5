import { describe, expect, it, vi } from 'vitest';
import { createRecordingInputController, recordingShortcutDisposition } from './recordingInputController';
import { createInitialState } from '../state';

describe('the Space shortcut', () => {
  const div = document.createElement('div');
  it.each([
    ['KeyA', false, div, 'ignore'],
    ['Space', false, document.createElement('textarea'), 'typing'],
    ['Space', false, document.createElement('input'), 'typing'],
    ['Space', false, document.createElement('select'), 'typing'],
    ['Space', true, document.createElement('textarea'), 'typing'],
    ['Space', true, div, 'blocked'],
    ['Space', false, div, 'record'],
    ['Space', false, null, 'record'],
  ])('%s (messages open: %s) on %s is "%s"', (code, messagesOpen, target, expected) => {
    expect(recordingShortcutDisposition({ code, messagesOpen, target })).toBe(expected);
  });
});

function setup({ ready = true, allowed = true } = {}) {
  const state = createInitialState();
  const recording = { startRecording: vi.fn(), stopRecording: vi.fn() };
  const setStatus = vi.fn();
  const recordButton = document.createElement('button');
  const quickRecordButton = document.createElement('button');
  document.body.append(recordButton, quickRecordButton);
  const controller = createRecordingInputController({
    canRecordNotes: () => allowed,
    recording,
    requireSharedWorkspaceReady: () => ready,
    state,
    unavailableMessage: () => 'Recording is not enabled for this role.',
    setStatus,
    windowRef: window,
  });
  controller.bindEvents({ recordButton, quickRecordButton });
  return { state, recording, setStatus, recordButton, quickRecordButton };
}

function key(type: 'keydown' | 'keyup', init: KeyboardEventInit = {}, target: EventTarget = document.body) {
  const event = new KeyboardEvent(type, { code: 'Space', key: ' ', bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

describe('recording input', () => {
  it('holds Space to record, ignoring auto-repeat', () => {
    const t = setup();
    const down = key('keydown');
    key('keydown', { repeat: true });
    expect(down.defaultPrevented).toBe(true);
    expect(t.recording.startRecording).toHaveBeenCalledTimes(1);
    key('keyup');
    expect(t.recording.stopRecording).toHaveBeenCalledTimes(1);
  });

  it('types a space in the draft and does nothing while messages are open', () => {
    const t = setup();
    const draft = document.createElement('textarea');
    document.body.append(draft);
    const typed = key('keydown', {}, draft);
    expect(typed.defaultPrevented).toBe(false);
    t.state.messages.dialogOpen = true;
    const blocked = key('keydown');
    key('keyup');
    expect(blocked.defaultPrevented).toBe(true);
    expect(t.recording.startRecording).not.toHaveBeenCalled();
    expect(t.recording.stopRecording).not.toHaveBeenCalled();
  });

  it('records while either button is held', () => {
    const t = setup();
    for (const button of [t.recordButton, t.quickRecordButton]) {
      button.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true, pointerId: 1 }));
      button.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, pointerId: 1 }));
    }
    t.recordButton.dispatchEvent(new PointerEvent('pointercancel', { bubbles: true, pointerId: 1 }));
    expect(t.recording.startRecording).toHaveBeenCalledTimes(2);
    expect(t.recording.stopRecording).toHaveBeenCalledTimes(3);
  });

  it.each([
    ['the workspace is not ready', { ready: false }, 0],
    ['the role may not record', { allowed: false }, 1],
  ])('refuses to start when %s', (_name, options, messages) => {
    const t = setup(options);
    const press = new PointerEvent('pointerdown', { bubbles: true, cancelable: true, pointerId: 1 });
    t.recordButton.dispatchEvent(press);
    key('keydown');
    expect(press.defaultPrevented).toBe(true);
    expect(t.recording.startRecording).not.toHaveBeenCalled();
    expect(t.setStatus).toHaveBeenCalledTimes(messages * 2);
    if (messages) expect(t.setStatus).toHaveBeenCalledWith('Recording is not enabled for this role.');
  });
});
