import { describe, expect, it, vi } from 'vitest';
import type { TagRecord } from '../notes';
import { createTagWriteCoordinator, type TagWriteResult } from './tagWriteCoordinator';
import { deferred } from '../deferred.fixture';

const T0 = '2026-03-01T10:00:00.000Z';
const NOW = Date.parse('2026-03-01T09:00:00.000Z'); // a clock behind the tag's own time

function tag(extra: Partial<TagRecord> = {}): TagRecord {
  return { id: 'sound', name: 'Sound', aliases: [], color: 'blue', assignedTeamMembers: [], assignedTeamMember: '', updatedAt: T0, version: 3, ...extra };
}

// A service that answers each write with the definition, one version up, after the
// test lets it; `answers` overrides the answer of the n-th write.
function rig(answers: Record<number, TagWriteResult | Error> = {}) {
  let context = 'ctx-1';
  let allowed = true;
  const sent: TagRecord[] = [];
  const gates: Array<ReturnType<typeof deferred<void>>> = [];
  const send = vi.fn(async (payload: TagRecord): Promise<TagWriteResult> => {
    const n = sent.length;
    sent.push(payload);
    const gate = deferred<void>();
    gates.push(gate);
    await gate.promise;
    const answer = answers[n];
    if (answer instanceof Error) throw answer;
    return answer ?? { status: 'saved', tag: { ...payload, version: (payload.version ?? 0) + 1 } };
  });
  const sendDelete = vi.fn(async (_id: string, opts: { baseVersion: number | null }): Promise<TagWriteResult> => ({
    status: 'saved',
    tag: tag({ deletedAt: T0, version: (opts.baseVersion ?? 0) + 1 }),
  }));
  const lanes = createTagWriteCoordinator({ context: () => context, canWrite: () => allowed, send, sendDelete, now: () => NOW });
  const flush = async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  };
  const answerNext = async (index: number) => {
    await flush();
    gates[index]!.resolve();
    await flush();
  };
  return {
    lanes,
    sent,
    send,
    sendDelete,
    answerNext,
    flush,
    setContext: (next: string) => void (context = next),
    setAllowed: (next: boolean) => void (allowed = next),
  };
}

describe('tag write lanes', () => {
  it('sends two quick colour changes one after the other, the second on the version the first returned', async () => {
    const r = rig();
    const first = r.lanes.save(tag(), { type: 'color', value: 'gold' });
    const second = r.lanes.save(tag(), { type: 'color', value: 'rose' });
    await r.flush();
    expect(r.sent).toHaveLength(1);
    await r.answerNext(0);
    expect(r.sent).toHaveLength(2);
    await r.answerNext(1);
    expect((await first).status).toBe('saved');
    expect(await second).toMatchObject({ status: 'saved', tag: { color: 'rose', version: 5 } });
    expect(r.sent.map((payload) => [payload.color, payload.version])).toEqual([
      ['gold', 3],
      ['rose', 4],
    ]);
    // The clock is behind the tag's time: the edit still moves the time forward.
    expect(Date.parse(r.sent[0]!.updatedAt!)).toBe(Date.parse(T0) + 1);
    expect(r.lanes.laneState('sound')).toBeNull();
  });

  it('answers every queued edit of a tag with the conflict that stopped it, and sends nothing more until a reviewed save', async () => {
    const conflict: TagWriteResult = { status: 'conflict', tag: tag(), error: new Error('changed') };
    const r = rig({ 0: conflict });
    const first = r.lanes.save(tag(), { type: 'color', value: 'gold' });
    const second = r.lanes.save(tag(), { type: 'name', value: 'Sound FX' });
    await r.answerNext(0);
    expect(await first).toBe(conflict);
    expect(await second).toBe(conflict);
    expect(await r.lanes.save(tag(), { type: 'color', value: 'teal' })).toBe(conflict);
    expect(r.sent).toHaveLength(1);
    const reviewed = r.lanes.save(tag({ color: 'teal' }), null, { reviewed: true });
    await r.answerNext(1);
    expect(await reviewed).toMatchObject({ status: 'saved' });
    expect(r.sent).toHaveLength(2);
  });

  it.each([
    ['an empty name', { type: 'name', value: '  ' }, { status: 'invalid', error: 'empty-name' }],
    ['an unknown intent', { type: 'shape', value: 'x' }, { status: 'invalid', error: 'invalid-intent' }],
    ['a change to what it already is', { type: 'color', value: 'blue' }, { status: 'saved', unchanged: true }],
  ] as const)('%s is answered without a request', async (_name, intent, expected) => {
    const r = rig();
    expect(await r.lanes.save(tag(), intent as never)).toMatchObject(expected);
    expect(r.send).not.toHaveBeenCalled();
  });

  it('an invalid intent blocks the lane for later edits of that tag only', async () => {
    const r = rig();
    await r.lanes.save(tag(), { type: 'name', value: '' });
    expect(await r.lanes.save(tag(), { type: 'color', value: 'gold' })).toMatchObject({ status: 'invalid' });
    const other = r.lanes.save(tag({ id: 'props' }), { type: 'color', value: 'gold' });
    await r.answerNext(0);
    expect(await other).toMatchObject({ status: 'saved' });
  });

  it('drops writes queued under an older context, and one whose context changed while it was out', async () => {
    const r = rig();
    const out = r.lanes.save(tag(), { type: 'color', value: 'gold' });
    const queued = r.lanes.save(tag(), { type: 'color', value: 'rose' });
    await r.flush();
    r.setContext('ctx-2');
    await r.answerNext(0);
    expect(await out).toMatchObject({ status: 'invalidated' });
    expect(await queued).toMatchObject({ status: 'invalidated' });
    expect(r.sent).toHaveLength(1);
  });

  it('a write while writing is not allowed is invalidated unsent', async () => {
    const r = rig();
    r.setAllowed(false);
    expect(await r.lanes.save(tag(), { type: 'color', value: 'gold' })).toMatchObject({ status: 'invalidated' });
    expect(r.send).not.toHaveBeenCalled();
  });

  it('a delete waits for the running write, answers queued saves "deleted", and is based on the acknowledged version', async () => {
    const r = rig();
    const running = r.lanes.save(tag(), { type: 'color', value: 'gold' });
    await r.flush();
    const queued = r.lanes.save(tag(), { type: 'color', value: 'rose' });
    const removed = r.lanes.remove('sound', { baseVersion: 1 });
    expect(await queued).toMatchObject({ status: 'deleted' });
    expect(await r.lanes.save(tag(), { type: 'color', value: 'teal' })).toMatchObject({ status: 'deleted' });
    await r.answerNext(0);
    expect((await running).status).toBe('saved');
    expect(await removed).toMatchObject({ status: 'saved' });
    expect(r.sendDelete).toHaveBeenCalledWith('sound', expect.objectContaining({ baseVersion: 4 }));
    expect(await r.lanes.save(tag(), { type: 'color', value: 'teal' }, { reviewed: true })).toMatchObject({ status: 'deleted' });
  });

  it('after a failed delete only a reviewed save writes the tag again', async () => {
    const r = rig();
    const failure: TagWriteResult = { status: 'failed', error: new Error('offline') };
    r.sendDelete.mockResolvedValueOnce(failure);
    expect(await r.lanes.remove('sound', { baseVersion: 3 })).toBe(failure);
    expect(await r.lanes.save(tag(), { type: 'color', value: 'gold' })).toBe(failure);
    const reviewed = r.lanes.save(tag(), null, { reviewed: true });
    await r.answerNext(0);
    expect(await reviewed).toMatchObject({ status: 'saved' });
  });

  it('a thrown send is a failed write', async () => {
    const r = rig({ 0: new Error('socket closed') });
    const result = r.lanes.save(tag(), { type: 'color', value: 'gold' });
    await r.answerNext(0);
    expect(await result).toMatchObject({ status: 'failed' });
  });
});
