// The "Audio Settings" dialog: which input the recorder follows, a live level meter
// with a clipping warning, the system input level where the system exposes one, and
// the message-sound preference. The recorder always follows the system's default
// input, so the dialog never chooses a device.
import * as nativeBridge from '../local';
import type { Elements } from '../dom';
import { errorText } from '../utils';

export const METER_INTERVAL_MS = 45;
export const METER_RESPONSE_CURVE = 0.55;
export const METER_ATTACK_SMOOTHING = 0.42;
export const METER_RELEASE_SMOOTHING = 0.14;
export const INPUT_LEVEL_DEBOUNCE_MS = 180;

export const AUDIO_SETTINGS_TEXT = Object.freeze({
  defaultInput: 'System Default Input',
  noInput: 'No input available',
  checkingInput: 'Checking current input...',
  followsDefault: "Vellumark follows the system's default input device.",
  inputReadFailed: 'Could not read the current input device.',
  levelAvailable: 'The system input level is available for this device.',
  levelUnavailable: 'Input level is controlled by your audio interface.',
  meterStartFailed: 'Could not start the input meter.',
  meterReadFailed: 'Could not read the input meter.',
  openingSettings: 'Opening Sound Settings...',
  settingsOpened: 'Use Input in Sound Settings to choose the source.',
  settingsFailed: 'Could not open Sound Settings.',
});

export interface AudioSettingsCommands {
  inputInfo: () => Promise<nativeBridge.HostRecord | null>;
  meter: () => Promise<nativeBridge.HostRecord | null>;
  inputVolumeInfo: () => Promise<nativeBridge.HostRecord | null>;
  setInputVolume: (value: number) => Promise<nativeBridge.HostRecord | null>;
  openSoundSettings: () => Promise<unknown>;
  listenForRequests: (callback: () => void) => (() => void) | null;
}

const hostCommands: AudioSettingsCommands = {
  inputInfo: nativeBridge.getNativeAudioInputInfo,
  meter: nativeBridge.getNativeAudioMeter,
  inputVolumeInfo: nativeBridge.getMacosInputVolumeInfo,
  setInputVolume: nativeBridge.setMacosInputVolume,
  openSoundSettings: nativeBridge.openMacosSoundSettings,
  listenForRequests: nativeBridge.listenForAudioSettingsRequests,
};

type DialogElements = Pick<
  Elements,
  | 'audioSettingsDialog'
  | 'audioSettingsClose'
  | 'audioSettingsDone'
  | 'audioSettingsInputName'
  | 'audioSettingsInputLevel'
  | 'audioSettingsInputLevelMessage'
  | 'audioSettingsInputLevelValue'
  | 'audioSettingsMeterFill'
  | 'audioSettingsClipWarning'
  | 'audioSettingsMuteMessageSounds'
  | 'audioSettingsOpenMacos'
  | 'audioSettingsStatus'
>;

export interface AudioSettingsOptions {
  els: Partial<DialogElements>;
  getMessageSoundsMuted: () => boolean;
  setMessageSoundsMuted: (muted: boolean) => unknown;
  prepareRecorderForMeter: () => unknown;
  commands?: AudioSettingsCommands;
  requestFrame?: (callback: () => void) => unknown;
  cancelFrame?: (handle: unknown) => void;
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

interface InputVolumeRecord {
  available?: unknown;
  message?: unknown;
  value?: unknown;
}

function clamp01(value: unknown): number {
  const number = Number(value);
  if (!Number.isFinite(number)) return 0;
  return Math.min(1, Math.max(0, number));
}

/** One animation step of the bar: quick to rise, slow to fall, snapping when close. */
export function nextMeterLevel(display: number, target: number): number {
  const delta = target - display;
  if (Math.abs(delta) < 0.003) return target;
  return display + delta * (delta > 0 ? METER_ATTACK_SMOOTHING : METER_RELEASE_SMOOTHING);
}

export function meterScale(display: number): string {
  return clamp01(clamp01(display) ** METER_RESPONSE_CURVE).toFixed(3);
}

export function createAudioSettingsController(options: AudioSettingsOptions) {
  const { els } = options;
  const commands = options.commands ?? hostCommands;
  const requestFrame = options.requestFrame ?? ((callback: () => void) => window.requestAnimationFrame(callback));
  const cancelFrame = options.cancelFrame ?? ((handle: unknown) => window.cancelAnimationFrame(handle as number));
  const setTimer = options.setTimer ?? ((callback: () => void, ms: number) => window.setTimeout(callback, ms));
  const clearTimer = options.clearTimer ?? ((handle: unknown) => window.clearTimeout(handle as number));

  let unsubscribe: (() => void) | null = null;
  let sliderTimer: unknown = null;
  let meterFrame: unknown = null;
  let meterTimer: unknown = null;
  let meterActive = false;
  // Every start of the meter is its own run; an answer from an earlier run is dropped,
  // so a poll answering after close (or after a close and reopen) starts nothing.
  let meterRun = 0;
  let meterClipping = false;
  let meterDisplayLevel = 0;
  let meterTargetLevel = 0;

  function setStatus(message: string): void {
    if (els.audioSettingsStatus) els.audioSettingsStatus.textContent = message;
  }

  function isOpen(): boolean {
    return Boolean(els.audioSettingsDialog && !els.audioSettingsDialog.hidden);
  }

  // ---- Input device and level ----

  async function refreshInputName(): Promise<void> {
    setStatus(AUDIO_SETTINGS_TEXT.checkingInput);
    try {
      const info = await commands.inputInfo();
      const name = typeof info?.deviceName === 'string' && info.deviceName ? info.deviceName : AUDIO_SETTINGS_TEXT.defaultInput;
      if (els.audioSettingsInputName) els.audioSettingsInputName.textContent = name;
      setStatus(AUDIO_SETTINGS_TEXT.followsDefault);
    } catch (error) {
      if (els.audioSettingsInputName) els.audioSettingsInputName.textContent = AUDIO_SETTINGS_TEXT.noInput;
      setStatus(errorText(error) || AUDIO_SETTINGS_TEXT.inputReadFailed);
    }
  }

  function applyInputLevel(record: InputVolumeRecord | null | undefined): void {
    const value = record?.value;
    const available = record?.available === true && typeof value === 'number' && Number.isFinite(value);
    const level = available ? Math.round(Math.min(100, Math.max(0, value as number))) : 0;
    const slider = els.audioSettingsInputLevel;
    if (slider) {
      slider.disabled = !available;
      slider.value = String(level);
    }
    if (els.audioSettingsInputLevelValue) els.audioSettingsInputLevelValue.textContent = available ? `${level}%` : '--';
    const message =
      typeof record?.message === 'string' && record.message
        ? record.message
        : available
          ? AUDIO_SETTINGS_TEXT.levelAvailable
          : AUDIO_SETTINGS_TEXT.levelUnavailable;
    if (els.audioSettingsInputLevelMessage) els.audioSettingsInputLevelMessage.textContent = message;
  }

  function applyInputLevelError(error: unknown): void {
    applyInputLevel({ available: false, message: errorText(error) || AUDIO_SETTINGS_TEXT.levelUnavailable, value: null });
  }

  async function refreshInputLevel(): Promise<void> {
    try {
      applyInputLevel(await commands.inputVolumeInfo());
    } catch (error) {
      applyInputLevelError(error);
    }
  }

  function cancelSliderWrite(): void {
    if (sliderTimer !== null) clearTimer(sliderTimer);
    sliderTimer = null;
  }

  async function writeInputLevel(): Promise<void> {
    const slider = els.audioSettingsInputLevel;
    if (!slider || slider.disabled) return;
    try {
      applyInputLevel(await commands.setInputVolume(Number(slider.value)));
    } catch (error) {
      applyInputLevelError(error);
    }
  }

  function handleSliderInput(): void {
    const slider = els.audioSettingsInputLevel;
    if (!slider) return;
    if (els.audioSettingsInputLevelValue) els.audioSettingsInputLevelValue.textContent = `${Math.round(Number(slider.value))}%`;
    cancelSliderWrite();
    sliderTimer = setTimer(() => {
      sliderTimer = null;
      void writeInputLevel();
    }, INPUT_LEVEL_DEBOUNCE_MS);
  }

  function handleSliderChange(): void {
    cancelSliderWrite();
    void writeInputLevel();
  }

  // ---- Meter ----

  function setMeterTarget(level: number, clipping: boolean): void {
    meterTargetLevel = clamp01(level);
    meterClipping = clipping;
    if (els.audioSettingsClipWarning) els.audioSettingsClipWarning.hidden = !clipping;
  }

  function drawMeter(): void {
    const fill = els.audioSettingsMeterFill;
    if (!fill) return;
    fill.style.transform = `scaleX(${meterScale(meterDisplayLevel)})`;
    fill.dataset.clipping = meterClipping ? 'true' : 'false';
  }

  function animate(): void {
    meterFrame = null;
    if (!meterActive) return;
    meterDisplayLevel = nextMeterLevel(meterDisplayLevel, meterTargetLevel);
    drawMeter();
    meterFrame = requestFrame(animate);
  }

  async function pollMeter(run: number): Promise<void> {
    meterTimer = null;
    try {
      const meter = await commands.meter();
      if (run !== meterRun) return;
      setMeterTarget(Number(meter?.peak), meter?.clipping === true);
    } catch (error) {
      if (run !== meterRun) return;
      setMeterTarget(0, false);
      setStatus(errorText(error) || AUDIO_SETTINGS_TEXT.meterReadFailed);
    }
    if (meterActive && run === meterRun) meterTimer = setTimer(() => void pollMeter(run), METER_INTERVAL_MS);
  }

  async function startMeter(): Promise<void> {
    if (meterActive) return;
    meterActive = true;
    meterRun += 1;
    const run = meterRun;
    meterTargetLevel = 0;
    meterDisplayLevel = 0;
    meterFrame = requestFrame(animate);
    try {
      await options.prepareRecorderForMeter();
    } catch (error) {
      setStatus(errorText(error) || AUDIO_SETTINGS_TEXT.meterStartFailed);
    }
    if (meterActive && run === meterRun) await pollMeter(run);
  }

  function stopMeter(): void {
    meterActive = false;
    meterRun += 1;
    if (meterTimer !== null) clearTimer(meterTimer);
    meterTimer = null;
    if (meterFrame !== null) cancelFrame(meterFrame);
    meterFrame = null;
    meterTargetLevel = 0;
    meterDisplayLevel = 0;
    setMeterTarget(0, false);
    drawMeter();
  }

  // ---- Dialog ----

  function syncMuteCheckbox(): void {
    if (els.audioSettingsMuteMessageSounds) els.audioSettingsMuteMessageSounds.checked = Boolean(options.getMessageSoundsMuted());
  }

  async function open(): Promise<void> {
    const dialog = els.audioSettingsDialog;
    if (!dialog) return;
    dialog.hidden = false;
    syncMuteCheckbox();
    await refreshInputName();
    await refreshInputLevel();
    if (!isOpen()) return;
    void startMeter();
    setTimer(() => els.audioSettingsDone?.focus(), 0);
  }

  function close(): void {
    if (els.audioSettingsDialog) els.audioSettingsDialog.hidden = true;
    stopMeter();
    cancelSliderWrite();
  }

  async function openSoundSettings(): Promise<void> {
    setStatus(AUDIO_SETTINGS_TEXT.openingSettings);
    try {
      await commands.openSoundSettings();
      setStatus(AUDIO_SETTINGS_TEXT.settingsOpened);
    } catch (error) {
      setStatus(errorText(error) || AUDIO_SETTINGS_TEXT.settingsFailed);
    }
  }

  function bindEvents(): void {
    els.audioSettingsClose?.addEventListener('click', close);
    els.audioSettingsDone?.addEventListener('click', close);
    els.audioSettingsOpenMacos?.addEventListener('click', () => void openSoundSettings());
    els.audioSettingsInputLevel?.addEventListener('input', handleSliderInput);
    els.audioSettingsInputLevel?.addEventListener('change', handleSliderChange);
    els.audioSettingsMuteMessageSounds?.addEventListener('change', () => {
      options.setMessageSoundsMuted(Boolean(els.audioSettingsMuteMessageSounds?.checked));
      syncMuteCheckbox();
    });
    unsubscribe = commands.listenForRequests(() => void open());
  }

  function dispose(): void {
    close();
    unsubscribe?.();
    unsubscribe = null;
  }

  return { bindEvents, close, dispose, open };
}
