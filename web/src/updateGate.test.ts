import { describe, expect, it } from 'vitest';
import { createInitialState } from './state';
import {
  isRequiredUpdateGateActive,
  REQUIRED_UPDATE_SHARED_WORK_MESSAGE,
  requiredUpdateMessage,
} from './updateGate';
import { updateInstallBlockReason } from './updateInstallSafety';

function stateWith(update: Partial<ReturnType<typeof createInitialState>['appUpdate']>) {
  const state = createInitialState();
  Object.assign(state.appUpdate, update);
  return state;
}

describe('required-update gate', () => {
  it.each([
    ['checking', true],
    ['available', true],
    ['downloading', true],
    ['installing', true],
    ['installed', true],
    ['error', true],
    ['idle', false],
    ['current', false],
    ['unsupported', false],
  ])('a required release with status %s gates: %s', (status, gated) => {
    expect(isRequiredUpdateGateActive(stateWith({ required: true, status }))).toBe(gated);
    expect(isRequiredUpdateGateActive(stateWith({ required: false, status }))).toBe(false);
  });

  it('names the version when it is known', () => {
    expect(requiredUpdateMessage(stateWith({ availableVersion: '0.3.200' }))).toBe(
      'Update Vellumark to 0.3.200 before continuing in this shared notebook.',
    );
    expect(requiredUpdateMessage(stateWith({ availableVersion: '  ' }))).toBe(REQUIRED_UPDATE_SHARED_WORK_MESSAGE);
    expect(REQUIRED_UPDATE_SHARED_WORK_MESSAGE).toBe('Update Vellumark before continuing in this shared notebook.');
  });
});

describe('install safety', () => {
  it('gives the first reason in order, or none', () => {
    const state = createInitialState();
    expect(updateInstallBlockReason(state)).toBe('');
    state.localOutboxWarning = 'Could not save';
    expect(updateInstallBlockReason(state)).toBe(
      'Local save failed. Keep Vellumark open and retry before installing the update.',
    );
    state.audioFinalizingCount = 1;
    expect(updateInstallBlockReason(state)).toBe('Finish saving the current recording before installing the update.');
    state.recordingStartedAt = Date.now();
    expect(updateInstallBlockReason(state)).toBe('Finish the current recording before installing the update.');
  });
});
