import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  createAudioSettingsController,
  meterScale,
  nextMeterLevel,
  type AudioSettingsCommands,
} from './audioSettingsController';

function dialogElements() {
  const make = <K extends keyof HTMLElementTagNameMap>(tag: K) => document.createElement(tag);
  const dialog = make('section');
  dialog.hidden = true;
  const slider = make('input');
  slider.type = 'range';
  slider.min = '0';
  slider.max = '100';
  slider.disabled = true;
  const mute = make('input');
  mute.type = 'checkbox';
  const warning = make('p');
  warning.hidden = true;
  const done = make('button');
  document.body.append(dialog, done);
  return {
    audioSettingsDialog: dialog,
    audioSettingsClose: make('button'),
    audioSettingsDone: done,
    audioSettingsInputName: make('strong'),
    audioSettingsInputLevel: slider,
    audioSettingsInputLevelMessage: make('p'),
    audioSettingsInputLevelValue: make('span'),
    audioSettingsMeterFill: make('div'),
    audioSettingsClipWarning: warning,
    audioSettingsMuteMessageSounds: mute,
    audioSettingsOpenMacos: make('button'),
    audioSettingsStatus: make('p'),
  };
}

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

function setup(overrides: Partial<AudioSettingsCommands> = {}, prepare: () => unknown = async () => true) {
  vi.useFakeTimers();
  const els = dialogElements();
  let muted = false;
  let menuRequest: (() => void) | null = null;
  const commands: AudioSettingsCommands = {
    inputInfo: vi.fn(async () => ({ deviceName: 'USB Audio Interface', usesMacosDefaultInput: true })),
    meter: vi.fn(async () => ({ peak: 0.2, clipping: false })),
    inputVolumeInfo: vi.fn(async () => ({ available: true, message: 'The system input level is available for this device.', value: 62.4 })),
    setInputVolume: vi.fn(async (value: number) => ({ available: true, message: '', value })),
    openSoundSettings: vi.fn(async () => true),
    listenForRequests: (callback) => {
      menuRequest = callback;
      return () => {
        menuRequest = null;
      };
    },
    ...overrides,
  };
  const prepareRecorderForMeter = vi.fn(prepare);
  const controller = createAudioSettingsController({
    els,
    commands,
    getMessageSoundsMuted: () => muted,
    setMessageSoundsMuted: (value) => {
      muted = value;
    },
    prepareRecorderForMeter,
    requestFrame: (callback) => setTimeout(callback, 16),
    cancelFrame: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  });
  controller.bindEvents();
  return { els, commands, controller, prepareRecorderForMeter, menu: () => menuRequest?.(), isMuted: () => muted };
}

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('the audio settings dialog', () => {
  it('opens from the menu with the input, its level and a running meter', async () => {
    const t = setup();
    t.menu();
    await flush();
    expect(t.els.audioSettingsDialog.hidden).toBe(false);
    expect(t.els.audioSettingsInputName.textContent).toBe('USB Audio Interface');
    expect(t.els.audioSettingsStatus.textContent).toBe("Vellumark follows the system's default input device.");
    expect(t.els.audioSettingsInputLevel.disabled).toBe(false);
    expect(t.els.audioSettingsInputLevel.value).toBe('62');
    expect(t.els.audioSettingsInputLevelValue.textContent).toBe('62%');
    expect(t.prepareRecorderForMeter).toHaveBeenCalledTimes(1);
    expect(t.commands.meter).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(45);
    expect(t.commands.meter).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(document.activeElement).toBe(t.els.audioSettingsDone);
  });

  it.each([
    ['no system volume', async () => ({ available: false, message: 'Input level is controlled by your audio interface.', value: null }), 'Input level is controlled by your audio interface.'],
    ['available without a number', async () => ({ available: true, message: '', value: Number.NaN }), 'Input level is controlled by your audio interface.'],
    ['a failed read', async () => Promise.reject(new Error('osascript is missing')), 'osascript is missing'],
  ])('shows a disabled slider for %s', async (_name, inputVolumeInfo, message) => {
    const t = setup({ inputVolumeInfo: vi.fn(inputVolumeInfo) });
    await t.controller.open();
    expect(t.els.audioSettingsInputLevel.disabled).toBe(true);
    expect(t.els.audioSettingsInputLevel.value).toBe('0');
    expect(t.els.audioSettingsInputLevelValue.textContent).toBe('--');
    expect(t.els.audioSettingsInputLevelMessage.textContent).toBe(message);
  });

  it('shows a failed input read', async () => {
    const t = setup({ inputInfo: vi.fn(async () => Promise.reject(new Error('No microphone input device is available.'))) });
    await t.controller.open();
    expect(t.els.audioSettingsInputName.textContent).toBe('No input available');
    expect(t.els.audioSettingsStatus.textContent).toBe('No microphone input device is available.');
  });

  it('warns about clipping and hides the warning on the next quieter answer', async () => {
    const answers = [{ peak: 0.97, clipping: true }, { peak: 0.3, clipping: false }];
    const t = setup({ meter: vi.fn(async () => answers.shift() ?? { peak: 0.3, clipping: false }) });
    await t.controller.open();
    await flush();
    expect(t.els.audioSettingsClipWarning.hidden).toBe(false);
    await vi.advanceTimersByTimeAsync(20);
    expect(t.els.audioSettingsMeterFill.dataset.clipping).toBe('true');
    await vi.advanceTimersByTimeAsync(30);
    expect(t.els.audioSettingsClipWarning.hidden).toBe(true);
  });

  it('stops polling at close, and an answer arriving after close starts nothing', async () => {
    let answer!: (value: Record<string, unknown>) => void;
    const meter = vi.fn(() => new Promise<Record<string, unknown>>((resolve) => (answer = resolve)));
    const t = setup({ meter });
    await t.controller.open();
    await flush();
    expect(meter).toHaveBeenCalledTimes(1);
    t.controller.close();
    answer({ peak: 0.99, clipping: true });
    await vi.advanceTimersByTimeAsync(500);
    expect(meter).toHaveBeenCalledTimes(1);
    expect(t.els.audioSettingsClipWarning.hidden).toBe(true);
    expect(t.els.audioSettingsDialog.hidden).toBe(true);
  });

  it('leaves the meter at 0 and shows why when the recorder cannot be armed', async () => {
    const t = setup({ meter: vi.fn(async () => Promise.reject(new Error('Native recorder is not armed.'))) }, async () => {
      throw new Error('No microphone input device is available.');
    });
    await t.controller.open();
    await flush();
    expect(t.els.audioSettingsStatus.textContent).toBe('Native recorder is not armed.');
    await vi.advanceTimersByTimeAsync(100);
    expect(t.els.audioSettingsMeterFill.style.transform).toBe('scaleX(0.000)');
  });

  it('writes the slider at most once per 180 ms pause, and at once on release', async () => {
    const t = setup();
    await t.controller.open();
    const slider = t.els.audioSettingsInputLevel;
    for (const value of ['50', '55', '60']) {
      slider.value = value;
      slider.dispatchEvent(new Event('input'));
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(t.els.audioSettingsInputLevelValue.textContent).toBe('60%');
    expect(t.commands.setInputVolume).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(80);
    expect(t.commands.setInputVolume).toHaveBeenCalledTimes(1);
    expect(t.commands.setInputVolume).toHaveBeenLastCalledWith(60);
    slider.value = '70';
    slider.dispatchEvent(new Event('input'));
    slider.dispatchEvent(new Event('change'));
    await flush();
    expect(t.commands.setInputVolume).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(500);
    expect(t.commands.setInputVolume).toHaveBeenCalledTimes(2);
  });

  it('keeps the mute preference and opens the system sound settings', async () => {
    const t = setup();
    await t.controller.open();
    t.els.audioSettingsMuteMessageSounds.checked = true;
    t.els.audioSettingsMuteMessageSounds.dispatchEvent(new Event('change'));
    expect(t.isMuted()).toBe(true);
    t.els.audioSettingsOpenMacos.click();
    expect(t.els.audioSettingsStatus.textContent).toBe('Opening Sound Settings...');
    await flush();
    expect(t.els.audioSettingsStatus.textContent).toBe('Use Input in Sound Settings to choose the source.');
    t.controller.close();
    await t.controller.open();
    expect(t.els.audioSettingsMuteMessageSounds.checked).toBe(true);
  });

  it('shows a failure to open the system sound settings', async () => {
    const t = setup({ openSoundSettings: vi.fn(async () => Promise.reject(new Error(''))) });
    t.els.audioSettingsOpenMacos.click();
    await flush();
    expect(t.els.audioSettingsStatus.textContent).toBe('Could not open Sound Settings.');
  });
});

describe('meter animation', () => {
  it('rises fast, falls slowly and snaps when close', () => {
    expect(nextMeterLevel(0, 1)).toBeCloseTo(0.42);
    expect(nextMeterLevel(1, 0)).toBeCloseTo(0.86);
    expect(nextMeterLevel(0.5, 0.502)).toBe(0.502);
    expect(meterScale(0.25)).toBe((0.25 ** 0.55).toFixed(3));
    expect(meterScale(2)).toBe('1.000');
    expect(meterScale(-1)).toBe('0.000');
  });
});
