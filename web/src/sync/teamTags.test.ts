import { describe, expect, it, vi } from 'vitest';
import { TagSyncConflictError } from '../api';
import { makeNote, type TagRecord } from '../notes';
import { createTeamTagSync, TEAM_TAG_MESSAGES, type TeamTagState } from './teamTags';
import { deferred } from '../deferred.fixture';

const T1 = '2026-03-01T10:00:00.000Z';
const T2 = '2026-03-01T11:00:00.000Z';

function serverTag(extra: Partial<TagRecord> = {}): TagRecord {
  return { id: 'sound', name: 'Sound', aliases: [], color: 'blue', assignedTeamMembers: [], assignedTeamMember: '', updatedAt: T1, syncedAt: T1, version: 2, ...extra };
}

function rig(setup: { ready?: boolean; tags?: TagRecord[] } = {}) {
  const state: TeamTagState = {
    cloudSession: { apiBaseUrl: 'http://127.0.0.1:1', sessionToken: 's', team: { id: 't' }, member: { id: 'm' } },
    tags: setup.tags ?? [serverTag()],
    deletedTagIds: [],
    notes: [],
    lastTeamTagSyncAt: '',
    teamTagCatalogReady: setup.ready ?? true,
  };
  let generation = 1;
  const catalog = new Map<string, TagRecord>([['sound', serverTag()]]);
  const api = {
    fetchTeamTags: vi.fn(async () => ({ tags: [...catalog.values()] as never[], serverTime: T2 })),
    saveTeamTag: vi.fn(async (_s: unknown, payload: any) => {
      const saved = { ...payload, version: (payload.baseVersion ?? 0) + 1, syncedAt: T2 };
      delete saved.baseVersion;
      catalog.set(saved.id, saved);
      return saved;
    }),
    deleteTeamTag: vi.fn(async (_s: unknown, id: string) => ({ ...serverTag({ id }), deletedAt: T2, version: 9 })),
  };
  const marks = { success: vi.fn(), failure: vi.fn() };
  const render = vi.fn();
  const sync = createTeamTagSync({
    state,
    api,
    getSyncGeneration: () => generation,
    canWriteSharedTags: () => true,
    markSyncSuccess: marks.success,
    markSyncFailure: marks.failure,
    render,
    notify: vi.fn(),
  });
  return { state, api, catalog, marks, render, sync, moveGeneration: () => void (generation += 1) };
}

describe('team tag pulls', () => {
  it('a forced full pull is authoritative: the catalog is ready and a tag the service no longer lists loses its version', async () => {
    const r = rig({ ready: false, tags: [serverTag(), serverTag({ id: 'gone', name: 'Gone', version: 4 })] });
    await r.sync.syncTeamTags({ forceFull: true, silent: true });
    expect(r.api.fetchTeamTags).toHaveBeenCalledWith(expect.anything(), { since: '' });
    expect(r.state.teamTagCatalogReady).toBe(true);
    expect(r.state.lastTeamTagSyncAt).toBe(T2);
    expect(r.state.tags.find((t) => t.id === 'gone')).toMatchObject({ version: null, syncedAt: '' });
  });

  it('an incremental pull asks since the cursor and leaves readiness alone', async () => {
    const r = rig({ ready: false });
    r.state.lastTeamTagSyncAt = T1;
    await r.sync.syncTeamTags();
    expect(r.api.fetchTeamTags).toHaveBeenCalledWith(expect.anything(), { since: T1 });
    expect(r.state.teamTagCatalogReady).toBe(false);
  });

  it('folds requests that arrive during a pull: satisfied ones share it, others run one more pass', async () => {
    const r = rig();
    const held = deferred<{ tags: never[]; serverTime: string }>();
    r.api.fetchTeamTags.mockImplementationOnce(() => held.promise);
    const first = r.sync.syncTeamTags({ silent: true });
    const same = r.sync.syncTeamTags({ silent: true });
    const louder = r.sync.syncTeamTags({ silent: false });
    const full = r.sync.syncTeamTags({ forceFull: true, silent: true });
    expect(same).toBe(first);
    expect(louder).toBe(first);
    held.resolve({ tags: [], serverTime: T2 });
    await Promise.all([first, full]);
    expect(r.api.fetchTeamTags).toHaveBeenCalledTimes(2);
    expect((r.api.fetchTeamTags.mock.calls[1] as unknown[])[1]).toEqual({ since: '' });
  });

  it('drops a pull whose answer arrives after the sync generation moved', async () => {
    const r = rig();
    r.catalog.set('sound', serverTag({ name: 'Audio', updatedAt: T2, version: 3 }));
    const pull = r.sync.syncTeamTags();
    r.moveGeneration();
    expect(await pull).toBe(false);
    expect(r.state.tags[0]!.name).toBe('Sound');
  });

  it('a failed pull is reported only when not silent', async () => {
    const r = rig();
    r.api.fetchTeamTags.mockRejectedValue(new Error('offline'));
    await r.sync.syncTeamTags({ silent: true });
    expect(r.marks.failure).not.toHaveBeenCalled();
    await r.sync.syncTeamTags();
    expect(r.marks.failure).toHaveBeenCalledWith(expect.any(Error), TEAM_TAG_MESSAGES.syncFailed);
  });

  it('reparses the notebook when a rename changes parsing, not for a colour', async () => {
    const r = rig();
    r.state.notes = [makeNote('Sound: cue 12 late', null, T1, r.state.tags)];
    const before = r.state.notes;
    r.sync.mergeRemoteTags([serverTag({ color: 'gold', updatedAt: T2 })]);
    expect(r.state.notes).toBe(before);
    r.sync.mergeRemoteTags([serverTag({ name: 'Audio', updatedAt: T2 })]);
    expect(r.state.notes).not.toBe(before);
  });

  it('fetches the whole catalog only when notes name a tag it neither has nor deleted', async () => {
    const r = rig();
    r.state.deletedTagIds = ['props'];
    expect(await r.sync.syncMissingTagCatalogForNotes([{ tagIds: ['sound'] }, { primaryTagId: 'props' }])).toBe(false);
    expect(r.api.fetchTeamTags).not.toHaveBeenCalled();
    r.catalog.set('wardrobe', serverTag({ id: 'wardrobe', name: 'Wardrobe' }));
    expect(await r.sync.syncMissingTagCatalogForNotes([{ manualTagIds: ['wardrobe'] }])).toBe(true);
    expect(r.state.tags.map((t) => t.id)).toContain('wardrobe');
  });
});

describe('team tag writes', () => {
  it('a save while the catalog cannot load is refused unsent', async () => {
    const r = rig({ ready: false });
    r.api.fetchTeamTags.mockRejectedValue(new Error('offline'));
    const result = await r.sync.saveTagEdit(serverTag(), { type: 'color', value: 'gold' });
    expect(result).toMatchObject({ status: 'failed', notDispatched: true });
    expect(r.api.saveTeamTag).not.toHaveBeenCalled();
    expect((r.marks.failure.mock.calls[0]![0] as Error).message).toBe(TEAM_TAG_MESSAGES.notLoaded);
  });

  it('a save while the catalog is loading completes the authoritative pull first', async () => {
    const r = rig({ ready: false });
    const result = await r.sync.saveTagEdit(serverTag(), { type: 'color', value: 'gold' });
    expect(result.status).toBe('saved');
    expect(r.api.fetchTeamTags.mock.invocationCallOrder[0]).toBeLessThan(r.api.saveTeamTag.mock.invocationCallOrder[0]!);
    expect(r.state.tags.find((t) => t.id === 'sound')).toMatchObject({ color: 'gold', version: 3 });
    expect(r.marks.success).toHaveBeenCalled();
  });

  it('recreates a tag the service lost, once', async () => {
    const r = rig();
    r.api.saveTeamTag.mockRejectedValueOnce(
      new TagSyncConflictError('gone', { reason: 'server-tag-missing' }, null),
    );
    r.catalog.delete('sound');
    const result = await r.sync.saveTagEdit(serverTag(), { type: 'color', value: 'gold' });
    expect(result.status).toBe('saved');
    const retried = r.api.saveTeamTag.mock.calls[1]![1] as Record<string, unknown>;
    expect(retried.baseVersion).toBeUndefined();
    expect(retried.color).toBe('gold');
  });

  it('a conflict reloads the catalog with the service tag winning and answers "conflict"', async () => {
    const r = rig();
    const theirs = serverTag({ color: 'rose', updatedAt: T1, version: 5 });
    r.catalog.set('sound', theirs);
    r.api.saveTeamTag.mockRejectedValueOnce(new TagSyncConflictError('changed', { reason: 'stale' }, theirs));
    const result = await r.sync.saveTagEdit(serverTag(), { type: 'color', value: 'gold' });
    expect(result.status).toBe('conflict');
    expect(r.state.tags.find((t) => t.id === 'sound')).toMatchObject({ color: 'rose', version: 5 });
    expect(r.marks.failure).toHaveBeenCalledWith(expect.any(TagSyncConflictError), TEAM_TAG_MESSAGES.changedElsewhere);
  });

  it('a refused write asks for an authoritative reload', async () => {
    const r = rig();
    r.api.saveTeamTag.mockRejectedValueOnce(new Error('Your role cannot edit tags.'));
    const result = await r.sync.saveTagEdit(serverTag(), { type: 'color', value: 'gold' });
    expect(result.status).toBe('failed');
    expect(r.api.fetchTeamTags).toHaveBeenLastCalledWith(expect.anything(), { since: '' });
    expect(r.marks.failure).toHaveBeenCalledWith(expect.any(Error), TEAM_TAG_MESSAGES.saveFailed);
  });

  it('the edit context changes with the session token and the sync generation', () => {
    const r = rig();
    const before = r.sync.tagEditContext();
    r.moveGeneration();
    const moved = r.sync.tagEditContext();
    (r.state.cloudSession as { sessionToken: string }).sessionToken = 'other';
    expect(new Set([before, moved, r.sync.tagEditContext()]).size).toBe(3);
  });

  it('a delete merges the tombstone: the tag leaves the catalog and is remembered as deleted', async () => {
    const r = rig();
    r.catalog.delete('sound');
    expect(await r.sync.deleteTagDefinition('sound', { baseVersion: 2 })).toBe(true);
    expect(r.state.tags.map((t) => t.id)).not.toContain('sound');
    expect(r.state.deletedTagIds).toContain('sound');
  });
});
