// Holding the record button in the real vellumark-desktop, with the private sound
// server's null sink as the microphone: a tone played into the sink while the button
// is held becomes a placeholder note at once, its WAV is journaled in the team's
// project folder, and the upload to the local team service is recorded in the journal.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { LocalTeamService } from './signinService';
import { startDesktopAgainstService, stopDesktopAgainstService } from './support/desktopService';
import { buildDir, type DesktopRig } from './support/webdriver';

function hasPaplay(): boolean {
  try {
    execFileSync('paplay', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Why this cannot run here; it then fails with the reason (the desktop and the
// service are checked when they start).
const blocked = !process.env.PULSE_SERVER || !hasPaplay() ? 'no private sound server (scripts/test-rigs.sh) or paplay' : '';

const TEAM = 'Demo Production';
const OWNER = 'Demo Director';
const PASSWORD = 'opening-night-2026';

// A 16-bit mono sine tone, loud enough to be far above the silence threshold.
function toneWav(seconds: number, rate = 48000): Buffer {
  const samples = Math.round(seconds * rate);
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i += 1) data.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 9000), i * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

describe('recording a note in the desktop window', () => {
  let service: LocalTeamService;
  let documents: string;
  let rig: DesktopRig;

  beforeAll(async () => {
    if (blocked) throw new Error(`cannot run here: ${blocked}`);
    ({ service, documents, rig } = await startDesktopAgainstService(TEAM, OWNER, PASSWORD));
  });

  afterAll(() => stopDesktopAgainstService({ rig, service, documents }));

  const pendingJournal = (): Array<Record<string, any>> => {
    const args = JSON.stringify({ productionTeam: TEAM });
    const answer = JSON.parse(
      execFileSync(join(buildDir, 'host', 'vellumark-cmd'), ['load_pending_audio_clips_from_sqlite', args], {
        encoding: 'utf8',
        env: { ...process.env, VELLUMARK_DOCUMENTS_DIR: documents },
      }),
    );
    return (answer.clips ?? []).map((clip: { clipJson?: string; localPath?: string }) => ({
      ...JSON.parse(clip.clipJson || '{}'),
      localPath: clip.localPath,
    }));
  };

  const press = (type: 'pointerdown' | 'pointerup') =>
    rig.driver.value(`document.getElementById('record-button').dispatchEvent(
      new PointerEvent('${type}', { bubbles: true, cancelable: true, pointerId: 7 })), true`);

  it('turns a held press into a placeholder note whose audio is journaled and uploaded', async () => {
    const { driver } = rig;
    await driver.waitFor(`!document.getElementById('desktop-login').hidden`);
    await driver.type('#desktop-team-input', TEAM);
    await driver.type('#desktop-name-input', OWNER);
    await driver.type('#desktop-password-input', PASSWORD);
    await driver.click('#desktop-login-form button[type="submit"]');
    await driver.waitFor(`!document.querySelector('.app-shell').hidden`);

    const tone = join(documents, 'tone.wav');
    writeFileSync(tone, toneWav(2.4));
    await press('pointerdown');
    // The meter wakes when the host confirms the start (the status line may carry sync news).
    await driver.waitFor(`document.querySelector('.level-meter').classList.contains('active')`);
    expect(await driver.value(`document.getElementById('record-button').getAttribute('aria-pressed')`)).toBe('true');
    await new Promise<void>((resolve, reject) => {
      const player = spawn('paplay', [tone], { stdio: 'ignore' });
      player.on('error', reject);
      player.on('exit', () => resolve());
    });
    await press('pointerup');

    await driver.waitFor(
      `[...document.querySelectorAll('.note-row .note-text')].some((t) => t.textContent.includes('Transcription pending.'))`,
    );
    expect(await driver.value(`document.getElementById('record-button').getAttribute('aria-pressed')`)).toBe('false');
    await expect
      .poll(() => pendingJournal().map((entry) => [entry.uploadStatus, Boolean(entry.remoteClipId)]), { timeout: 15000 })
      .toEqual([['uploaded', true]]);
    const [entry] = pendingJournal();
    expect(entry.clipId).toMatch(/^desktop-audio-/);
    expect(entry.fileName).toBe(`${entry.clipId}.wav`);
    expect(existsSync(entry.localPath)).toBe(true);
    expect(entry.durationSeconds).toBeGreaterThan(1);
  });
});
