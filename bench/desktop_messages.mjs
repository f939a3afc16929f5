// The messages workspace in the real desktop, against a team with 200 threads, one of
// them a channel of 1,000 messages: the time from a click to the first paint of the
// workspace (thread list and the first thread), of the whole list of 200 threads,
// and of the 1,000-message thread (its newest page; goal under 50 ms each), beside
// what two frames with nothing to draw cost on the machine; and the main-thread cost
// of a poll that brings nothing (goal under 2 ms), with the dialog closed (the thread
// list) and open on the long thread (list and thread revalidated), measured inside the
// page as the time a ~1 ms probe was held up right after each poll's answer arrived.
// Prints figures and never fails.
//
//   node bench/desktop_messages.mjs      (VM_BUILD_DIR defaults to ./build)
import { execFileSync } from 'node:child_process';
import { loadavg } from 'node:os';
import { mainThreadProbe, percentile, rigBlocked, serviceBinary, sleep, startDesktop, startService } from './desktop-sync-rig.mjs';

const THREADS = 200;
const LONG_THREAD_MESSAGES = 1000;
const TEAM = 'Messages Bench Production';
const OWNER = 'Bench Director';
const MEMBER = 'Bench Board';
const PASSWORD = 'bench-password-2026';
const say = (line) => process.stdout.write(line + '\n');

const blocked = rigBlocked();
if (blocked) {
  say(`messages workspace: skipped (${blocked})`);
  process.exit(0);
}

async function login(service, name, password) {
  const response = await fetch(`${service.baseUrl}/teams/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ deviceId: `bench-${name}`, deviceLabel: name, password, productionTeam: TEAM }),
  });
  return response.json();
}

// A second member with a session of their own, so the long thread has both sides.
async function memberSession(service) {
  const created = await service.call('POST', '/members', { displayName: MEMBER, memberCategory: 'adult_staff', role: 'member' });
  execFileSync(serviceBinary, ['set-temporary-password', TEAM, MEMBER, 'temporary-2', '--data-dir', service.dataDir], { stdio: 'ignore' });
  const setup = await login(service, MEMBER, 'temporary-2');
  const response = await fetch(`${service.baseUrl}/password-resets/activate`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ deviceId: 'bench-member', password: PASSWORD, token: setup.passwordSetup.token }),
  });
  const session = await response.json();
  const teamPath = `/teams/${encodeURIComponent(session.team.id)}`;
  const call = async (method, path, body) => {
    const answer = await fetch(`${service.baseUrl}${teamPath}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${session.sessionToken}` },
      body: JSON.stringify(body),
    });
    if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status}`);
    return answer.json();
  };
  return { id: created.member.id, call };
}

async function seed(service) {
  const started = Date.now();
  const member = await memberSession(service);
  const long = await service.call('POST', '/message-channels', {
    clientMutationId: 'bench-long',
    participantMemberIds: [member.id],
    title: 'Long channel',
  });
  const threadId = long.thread.id;
  for (let i = 0; i < LONG_THREAD_MESSAGES; i += 1) {
    const author = i % 3 === 0 ? service.call : member.call;
    await author('POST', `/message-threads/${threadId}/messages`, {
      clientMutationId: `bench-message-${i}`,
      message: `Message ${i}: the ${i % 2 ? 'fly' : 'cue'} in scene ${1 + (i % 12)} needs another look before the run.`,
    });
  }
  let next = 1;
  const worker = async () => {
    for (let i = next++; i < THREADS; i = next++) {
      const channel = await service.call('POST', '/message-channels', {
        clientMutationId: `bench-channel-${i}`,
        participantMemberIds: [member.id],
        title: `Channel ${i}`,
      });
      await member.call('POST', `/message-threads/${channel.thread.id}/messages`, {
        clientMutationId: `bench-first-${i}`,
        message: `First word in channel ${i}`,
      });
    }
  };
  await Promise.all(Array.from({ length: 6 }, worker));
  // The long thread back on top, so it is the first the workspace opens.
  await member.call('POST', `/message-threads/${threadId}/messages`, { clientMutationId: 'bench-last', message: 'Last word.' });
  return { threadId, seedMs: Date.now() - started };
}

// The long thread is on screen once its newest message is drawn (older ones are drawn
// a page at a time as the member scrolls up to them).
const LONG_THREAD_SHOWN = `document.querySelector('#messages-thread-detail .messages-message:last-of-type .messages-message-body')?.textContent === 'Last word.'`;

// Times from a click to two animation frames after the condition holds; the figure
// lands in window.__paint.
const clickToPaint = (selector, condition) => `(() => {
  window.__paint = 0;
  const started = performance.now();
  const watch = () => {
    if (${condition}) {
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          // The last answer from the service this click waited for, if any.
          const answers = performance.getEntriesByType('resource').filter((e) => e.startTime >= started && /message-threads/.test(e.name));
          window.__answered = answers.length ? Math.max(...answers.map((e) => e.responseEnd)) - started : 0;
          window.__paint = performance.now() - started;
        }),
      );
    } else setTimeout(watch, 0);
  };
  document.querySelector(${JSON.stringify(selector)}).click();
  watch();
  return true;
})()`;

const answeredAt = [];
async function measure(desktop, selector, condition) {
  await desktop.value(clickToPaint(selector, condition));
  await desktop.waitFor('window.__paint > 0', 60000);
  answeredAt.push(await desktop.value('window.__answered'));
  return desktop.value('window.__paint');
}

// The probe of the idle-poll figure; message answers are read from the resource timeline.
const PROBE = mainThreadProbe({ minLateMs: 0.2, clearResourceTimings: true });

const POLL_COST = `(() => {
  const probe = window.__probe;
  probe.running = false;
  const answers = performance
    .getEntriesByType('resource')
    .filter((entry) => /\\/message-threads(\\/|\\?|$)/.test(entry.name))
    .map((entry) => entry.responseEnd);
  // A poll's answers arrive within a few milliseconds of each other (list, thread,
  // read mark): they count as one poll, and its work is what holds the probe up from
  // its first answer to 30 ms after its last.
  const polls = [];
  for (const at of answers.sort((a, b) => a - b)) {
    const last = polls[polls.length - 1];
    if (last && at - last.end < 200) last.end = at;
    else polls.push({ start: at, end: at });
  }
  const inPoll = ([finished, late]) => polls.some(({ start, end }) => finished >= start && finished - late <= end + 30);
  const costs = polls.map(({ start, end }) =>
    probe.busy.filter(([finished, late]) => finished >= start && finished - late <= end + 30).reduce((sum, [, late]) => sum + late, 0),
  );
  // What the same length of time costs away from any poll (the notebook's own timers
  // and a busy machine's scheduling), for comparison.
  const span = probe.busy.length ? probe.busy[probe.busy.length - 1][0] - probe.started : 1;
  const pollSpan = polls.reduce((sum, { start, end }) => sum + (end - start + 30), 0);
  const elsewhere = probe.busy.filter((entry) => !inPoll(entry)).reduce((sum, [, late]) => sum + late, 0);
  const baseline = polls.length ? (elsewhere / Math.max(1, span - pollSpan)) * (pollSpan / polls.length) : 0;
  return { costs, baseline };
})()`;

const service = await startService(TEAM, OWNER, PASSWORD);
let desktop = null;
try {
  const { seedMs } = await seed(service);
  say(`messages workspace: seeded ${THREADS} threads and a thread of ${LONG_THREAD_MESSAGES} messages in ${(seedMs / 1000).toFixed(1)} s`);
  desktop = await startDesktop(service.baseUrl);
  await desktop.signIn(TEAM, OWNER, PASSWORD);
  await desktop.waitFor(`!document.getElementById('messages-button').hidden && !document.getElementById('messages-button').disabled`);
  await sleep(3000);

  const opens = [];
  const lists = [];
  const longs = [];
  for (let run = 0; run < 5; run += 1) {
    // Open: the list and the first (long) thread, from the list the poll already has.
    opens.push(
      await measure(desktop, '#messages-button', LONG_THREAD_SHOWN),
    );
    // Every thread: the older pages loaded, then the list drawn whole.
    while (await desktop.value(`!document.getElementById('messages-load-older').hidden`)) {
      await desktop.click('#messages-load-older');
      await desktop.waitFor(`!document.getElementById('messages-load-older').disabled`);
    }
    await desktop.click('#messages-close');
    lists.push(await measure(desktop, '#messages-button', `document.querySelectorAll('.messages-thread-item').length >= ${THREADS}`));
    // Another thread, then back to the long one: its 1,000 messages drawn.
    await desktop.value(`(document.querySelectorAll('.messages-thread-item')[5].click(), true)`);
    await desktop.waitFor(`document.querySelectorAll('#messages-thread-detail .messages-message').length === 1`);
    longs.push(
      await measure(
        desktop,
        '.messages-thread-item[data-thread-id]',
        LONG_THREAD_SHOWN,
      ),
    );
    await desktop.click('#messages-close');
    await sleep(500);
  }
  // What two frames cost here with nothing to draw: the floor under every figure above.
  const floors = [];
  for (let i = 0; i < 5; i += 1) {
    await desktop.value(`(() => { window.__floor = 0; const t = performance.now(); requestAnimationFrame(() => requestAnimationFrame(() => (window.__floor = performance.now() - t))); return true; })()`);
    await desktop.waitFor('window.__floor > 0');
    floors.push(await desktop.value('window.__floor'));
    await sleep(200);
  }
  const figure = (values) => `median ${percentile(values, 50).toFixed(0)} ms, best ${Math.min(...values).toFixed(0)} ms`;
  // measure() ran open, list, long thread in turn: every third answer time belongs to one kind.
  const answered = (kind) => answeredAt.filter((_, i) => i % 3 === kind);
  const split = (kind) => `; the service's last answer came ${percentile(answered(kind), 50).toFixed(0)} ms after the click`;
  say(`  opening the workspace (list and the ${LONG_THREAD_MESSAGES}-message thread): ${figure(opens)}${split(0)} (goal under 50 ms)`);
  say(`  reopening with all ${THREADS} threads listed: ${figure(lists)}${split(1)} (goal under 50 ms)`);
  say(`  selecting the ${LONG_THREAD_MESSAGES}-message thread: ${figure(longs)}${split(2)} (goal under 50 ms)`);
  say(`  two frames with nothing to draw: ${figure(floors)}`);

  for (const [label, open, windowMs] of [
    ['dialog closed (thread list every 15 s)', false, 62000],
    [`dialog open on the ${LONG_THREAD_MESSAGES}-message thread (every 3 s)`, true, 30000],
  ]) {
    if (open) {
      await desktop.click('#messages-button');
      await desktop.waitFor(LONG_THREAD_SHOWN);
      await sleep(3500);
    }
    await desktop.value(PROBE);
    await sleep(windowMs);
    const { costs, baseline } = await desktop.value(POLL_COST);
    say(
      `  a poll that brings nothing, ${label}: main thread ${percentile(costs, 50).toFixed(2)} ms median, ${Math.max(0, ...costs).toFixed(2)} ms worst over ${costs.length} polls; the same time away from polls ${baseline.toFixed(2)} ms (goal under 2 ms)`,
    );
  }
  say(`messages workspace: done (load average ${loadavg()[0].toFixed(1)})`);
} catch (error) {
  say(`messages workspace: could not finish (${error.message})`);
} finally {
  await desktop?.stop();
  await service.stop();
}
