// Two real desktops of one team (each its own home, webview data and Documents
// folder) against the real local team service: what one types, edits, deletes or
// titles reaches the other; a note typed while the service is down waits in the
// outbox and arrives once it is back; a note typed just before its desktop is killed
// survives the kill and arrives after the restart; and a stale edit, made while one
// desktop was cut off from the service, ends in the conflict review on that desktop.
//
// Each desktop has a display of its own, as two people at two machines each have their
// window in front (a notebook in the background stops polling). Desktop B reaches the
// service through a small TCP relay the test can cut, which is how a desktop loses its
// network while the service and the other desktop go on.
import { createServer, connect, type Server, type Socket } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { addMember, type LocalTeamService } from './signinService';
import { requireDesktopService, startDesktopFor, startLocalTeamService, stopDesktopAgainstService } from './support/desktopService';
import {
  deleteNote,
  editNote,
  hasRow,
  healthCount,
  healthLabel,
  projectTitle,
  replaceTranscript,
  rowWith,
  setProjectTitle,
  signIn,
  tagsOfRow,
  typeNote,
  waitForHealth,
  waitForNoRow,
  waitForRow,
  type Member,
} from './support/notebook';
import { startPrivateDisplay, type PrivateDisplay } from './support/display';
import type { DesktopRig } from './support/webdriver';

const TEAM = 'Spring Musical';
const OWNER: Member = { team: TEAM, name: 'Dana Director', password: 'opening-night-2026' };
const STAGE: Member = { team: TEAM, name: 'Sam Stage', password: 'stage-left-2026' };
// One pull period plus the time a busy machine needs to draw it.
const ARRIVES_MS = 30_000;
// What a desktop does by itself (a row typed or removed, a card opened), on a busy two-core machine.
const SHOWS_MS = 15_000;
// A case waits for several arrivals in a row, some after a restart and a new sign-in.
const CASE_MS = 240_000;

/** A relay from a loopback port to the service that can be cut and restored. */
async function startRelay(targetPort: () => number): Promise<{ url: string; cut(): void; restore(): void; close(): Promise<void> }> {
  let open = true;
  const sockets = new Set<Socket>();
  const server: Server = createServer((client) => {
    if (!open) {
      client.destroy();
      return;
    }
    const upstream = connect(targetPort(), '127.0.0.1');
    for (const socket of [client, upstream]) {
      sockets.add(socket);
      socket.once('close', () => sockets.delete(socket));
      socket.on('error', () => {
        client.destroy();
        upstream.destroy();
      });
    }
    client.pipe(upstream).pipe(client);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('no relay port');
  return {
    url: `http://127.0.0.1:${address.port}`,
    cut: () => {
      open = false;
      for (const socket of sockets) socket.destroy();
    },
    restore: () => void (open = true),
    // The desktops keep their connections alive: closing waits for every one of them,
    // so the relay drops them first.
    close: () =>
      new Promise<void>((done) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => done());
      }),
  };
}

describe('two desktops of one team', { timeout: CASE_MS }, () => {
  let service: LocalTeamService;
  let relay: Awaited<ReturnType<typeof startRelay>>;
  let a: { rig: DesktopRig; documents: string };
  let b: { rig: DesktopRig; documents: string };
  const displays: PrivateDisplay[] = [];

  beforeAll(async () => {
    await requireDesktopService();
    service = await startLocalTeamService(TEAM, OWNER.name, OWNER.password);
    await addMember(service, STAGE.name, 'admin', STAGE.password);
    const servicePort = Number(new URL(service.baseUrl).port);
    relay = await startRelay(() => servicePort);
    for (let i = 0; i < 2; i += 1) displays.push(await startPrivateDisplay());
    a = await startDesktopFor(service, { DISPLAY: displays[0]!.display });
    b = await startDesktopFor({ baseUrl: relay.url }, { DISPLAY: displays[1]!.display });
    await Promise.all([signIn(a.rig.driver, OWNER), signIn(b.rig.driver, STAGE)]);
    await Promise.all([waitForHealth(a.rig.driver, 'All changes synced'), waitForHealth(b.rig.driver, 'All changes synced')]);
  }, CASE_MS);

  afterAll(async () => {
    await relay?.close();
    await stopDesktopAgainstService({ rig: a?.rig, documents: a?.documents });
    await stopDesktopAgainstService({ rig: b?.rig, service, documents: b?.documents });
    for (const display of displays) await display.stop();
  }, CASE_MS);

  it('a typed note appears on the other desktop, with its department tag on both', async () => {
    await typeNote(a.rig.driver, 'Sound: cue 12 late');
    await waitForRow(b.rig.driver, 'cue 12 late', ARRIVES_MS);
    await waitForHealth(a.rig.driver, 'All changes synced');
    // The service classifies the note; the tag arrives with the next pull everywhere.
    await expect.poll(() => tagsOfRow(b.rig.driver, 'cue 12 late'), { timeout: ARRIVES_MS }).toContain('Sound');
    await expect.poll(() => tagsOfRow(a.rig.driver, 'cue 12 late'), { timeout: ARRIVES_MS }).toContain('Sound');
  });

  it('an edit follows', async () => {
    await editNote(a.rig.driver, 'cue 12 late', 'Sound: cue 14 comes early');
    await waitForRow(b.rig.driver, 'cue 14 comes early', ARRIVES_MS);
    expect(await hasRow(b.rig.driver, 'cue 12 late')).toBe(false);
  });

  it('the project title follows', async () => {
    await setProjectTitle(a.rig.driver, 'Into the Woods');
    await expect.poll(() => projectTitle(b.rig.driver), { timeout: ARRIVES_MS }).toBe('Into the Woods');
  });

  it('a delete follows', async () => {
    await deleteNote(a.rig.driver, 'cue 14 comes early');
    await waitForNoRow(a.rig.driver, 'cue 14 comes early', SHOWS_MS);
    await waitForNoRow(b.rig.driver, 'cue 14 comes early', ARRIVES_MS);
  });

  it('a note typed while the service is stopped waits in the outbox and arrives when it is back', async () => {
    await service.crash();
    await typeNote(a.rig.driver, 'Props: the lantern needs a new wick');
    await waitForRow(a.rig.driver, 'lantern needs a new wick', SHOWS_MS);
    // Counted as waiting (or failed) while nothing answers.
    await expect.poll(() => healthCount(a.rig.driver), { timeout: ARRIVES_MS }).toBe('1');
    expect(['Sync failed', 'Changes waiting', 'Uploading']).toContain(await healthLabel(a.rig.driver));
    expect(await hasRow(b.rig.driver, 'lantern needs a new wick')).toBe(false);
    await service.restart();
    await waitForRow(b.rig.driver, 'lantern needs a new wick', 60_000);
    await waitForHealth(a.rig.driver, 'All changes synced', 60_000);
  });

  it('a note typed a second before its desktop is killed survives the kill and arrives after the restart', async () => {
    await service.crash();
    await typeNote(a.rig.driver, 'Wardrobe: hem the cloak before Friday');
    await waitForRow(a.rig.driver, 'hem the cloak before Friday', SHOWS_MS);
    await new Promise((done) => setTimeout(done, 1000));
    const pid = a.rig.appPid();
    expect(pid).toBeGreaterThan(0);
    process.kill(pid, 'SIGKILL');
    await service.restart();
    await a.rig.relaunch();
    await signIn(a.rig.driver, OWNER);
    await waitForRow(a.rig.driver, 'hem the cloak before Friday', ARRIVES_MS);
    await waitForRow(b.rig.driver, 'hem the cloak before Friday', 60_000);
    await waitForHealth(a.rig.driver, 'All changes synced', 60_000);
  });

  it('a stale edit made while cut off ends in the conflict review on the desktop that lost', async () => {
    await typeNote(a.rig.driver, 'Lighting: warmer wash in the ballroom');
    await waitForRow(b.rig.driver, 'warmer wash in the ballroom', ARRIVES_MS);
    relay.cut();
    await editNote(a.rig.driver, 'warmer wash in the ballroom', 'Lighting: warmer wash in the ballroom, half as bright');
    await a.rig.driver.value(`(document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })), true)`);
    await waitForHealth(a.rig.driver, 'All changes synced');
    // Cut off, B's claims of the note's lock (on selecting it, and again on going into
    // its transcript) fail once their retries are spent, and only then may the note be
    // edited there, as a user sees the field leave "Checking edit lock...". The edit
    // waits in B's outbox until the restore.
    const clearStatus = `(document.getElementById('recording-status').textContent = '', true)`;
    const claimFailed = `document.getElementById('recording-status').textContent.startsWith('Could not') && !document.getElementById('selected-text').readOnly`;
    await b.rig.driver.value(clearStatus);
    await b.rig.driver.value(`(${rowWith('warmer wash in the ballroom')}.querySelector('.note-text').click(), true)`);
    await b.rig.driver.waitFor(claimFailed, ARRIVES_MS);
    // Going into the transcript asks once more unless the click already went in (once
    // per selection); a claim that goes out makes the field read-only at once, and it
    // is editable again when that claim has failed too.
    await b.rig.driver.value(`(document.getElementById('selected-text').focus(), true)`);
    await new Promise((done) => setTimeout(done, 1000));
    await b.rig.driver.waitFor(`!document.getElementById('selected-text').readOnly`, ARRIVES_MS);
    await replaceTranscript(b.rig.driver, 'Lighting: warmer wash in the ballroom, twice as bright');
    await waitForRow(b.rig.driver, 'twice as bright', SHOWS_MS);
    await expect.poll(() => healthCount(b.rig.driver), { timeout: ARRIVES_MS }).toBe('1');
    relay.restore();
    await waitForHealth(b.rig.driver, 'Conflict needs review', 60_000);
    // The loser shows the service's text, and the review leads to its skipped edit.
    await waitForRow(b.rig.driver, 'half as bright', ARRIVES_MS);
    expect(await b.rig.driver.value(`document.getElementById('sync-retry-button').textContent`)).toBe('Review');
    await b.rig.driver.click('#sync-retry-button');
    await b.rig.driver.waitFor(`!document.getElementById('selected-sync-conflict').hidden`, SHOWS_MS);
    expect(await b.rig.driver.value(`document.getElementById('selected-sync-conflict').textContent`)).toContain('twice as bright');
    // The winner never saw the skipped edit.
    expect(await hasRow(a.rig.driver, 'twice as bright')).toBe(false);
  });
});
