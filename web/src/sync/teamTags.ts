// The team's tag catalog kept equal to the service's: pulls (incremental, or an
// authoritative full listing), merges that reparse the notebook when parsing
// changed, and writes through the per-tag lanes with conflict recovery by reloading
// the catalog. Every flow checks the sync generation after each wait, so nothing
// from before a reset or a new sign-in is applied.
import { TagSyncConflictError, deleteTeamTag, fetchTeamTags, saveTeamTag, type ServiceSession } from '../api';
import {
  mergeRemoteTagCatalog,
  reparseNotes,
  tagCloudPayload,
  tagParsingFingerprint,
  type NoteRecord,
  type TagIntent,
  type TagRecord,
} from '../notes';
import type { JsonBody } from '../api';
import { remoteNotesNeedTagCatalog } from './remoteNotes';
import {
  createTagWriteCoordinator,
  type TagDeleteOptions,
  type TagSaveOptions,
  type TagWriteResult,
} from './tagWriteCoordinator';

export const TEAM_TAG_MESSAGES = Object.freeze({
  syncFailed: 'Could not sync team tags.',
  notLoaded: 'Team tags must finish loading before this edit can be saved.',
  saveFailed: 'Could not save team tag.',
  deleteFailed: 'Could not delete team tag.',
  changedElsewhere: 'Team tag changed on another desktop. Latest tag reloaded.',
});

export interface TagPullOptions {
  /** Ignore the cursor; the listing is the whole truth. */
  forceFull?: boolean;
  /** Remote values win whatever their times, and locally deleted ids come back. */
  forceMerge?: boolean;
  silent?: boolean;
}

export interface TeamTagApi {
  fetchTeamTags(session: ServiceSession, options?: { since?: string }): Promise<{ tags: JsonBody[]; serverTime: string }>;
  saveTeamTag(session: ServiceSession, payload: JsonBody): Promise<JsonBody>;
  deleteTeamTag(session: ServiceSession, tagId: string, options?: { deletedAt?: string; baseVersion?: number | null }): Promise<JsonBody>;
}

const defaultApi: TeamTagApi = {
  fetchTeamTags,
  saveTeamTag,
  deleteTeamTag,
};

/** The app-state fields team tag sync reads and writes. */
export interface TeamTagState {
  cloudSession: unknown;
  tags: TagRecord[];
  deletedTagIds: string[];
  notes: NoteRecord[];
  lastTeamTagSyncAt: string;
  teamTagCatalogReady: boolean;
  teamTagCatalogNeedsForceReload?: unknown;
}

export interface TeamTagSyncOptions {
  state: TeamTagState;
  api?: Partial<TeamTagApi>;
  getSyncGeneration: () => number;
  canWriteSharedTags: () => boolean;
  markSyncSuccess: () => void;
  markSyncFailure: (error: unknown, fallback: string) => void;
  render: () => void;
  notify: () => void;
  now?: () => number;
}

interface PullRequest {
  forceFull: boolean;
  forceMerge: boolean;
  silent: boolean;
}

function sessionOf(state: TeamTagState): ServiceSession | null {
  return (state.cloudSession as ServiceSession | null) ?? null;
}

function textOf(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function isConflict(error: unknown): error is TagSyncConflictError {
  return error instanceof TagSyncConflictError || (error as { name?: unknown } | null)?.name === 'TagSyncConflictError';
}

/**
 * The version a write states: the tag's own when the editor already holds one the
 * catalog disagrees with (it came from the service's answer to this lane's last
 * write), else the catalog's; the sync time is always the catalog's.
 */
export function tagWithCurrentServerVersion(tag: TagRecord, catalog: readonly TagRecord[]): TagRecord {
  const current = catalog.find((entry) => entry?.id === tag.id);
  const own = typeof tag.version === 'number' && tag.version > 0 ? tag.version : null;
  const known = typeof current?.version === 'number' && current.version > 0 ? current.version : null;
  const version = own !== null && known !== null && own !== known ? own : known;
  return { ...tag, version, syncedAt: textOf(current?.syncedAt) };
}

export function createTeamTagSync(options: TeamTagSyncOptions) {
  const { state } = options;
  const api: TeamTagApi = { ...defaultApi, ...options.api };
  const now = options.now ?? (() => Date.now());

  function tagEditContext(): string {
    const session = (sessionOf(state) ?? {}) as Record<string, unknown>;
    const team = (session.team ?? {}) as Record<string, unknown>;
    const member = (session.member ?? {}) as Record<string, unknown>;
    return JSON.stringify([
      options.getSyncGeneration(),
      textOf(session.apiBaseUrl),
      String(team.id ?? ''),
      String(member.id ?? ''),
      textOf(session.sessionToken),
    ]);
  }

  // ---- Merge -----------------------------------------------------------------

  function mergeRemoteTags(tags: unknown, mergeOptions: { authoritative?: boolean; force?: boolean } = {}): boolean {
    const before = tagParsingFingerprint(state.tags);
    const changed = mergeRemoteTagCatalog(state, tags, mergeOptions);
    if (changed && tagParsingFingerprint(state.tags) !== before) state.notes = reparseNotes(state.notes, state.tags);
    return changed;
  }

  // ---- Pull ------------------------------------------------------------------

  let running: { request: PullRequest; promise: Promise<boolean> } | null = null;
  let queued: PullRequest | null = null;

  async function pullOnce(request: PullRequest): Promise<boolean> {
    const session = sessionOf(state);
    if (!session) return false;
    const generation = options.getSyncGeneration();
    const authoritative = request.forceFull || Boolean(state.teamTagCatalogNeedsForceReload);
    try {
      const answer = await api.fetchTeamTags(session, { since: authoritative ? '' : state.lastTeamTagSyncAt || '' });
      if (options.getSyncGeneration() !== generation) return false;
      const changed = mergeRemoteTags(answer.tags, { authoritative, force: request.forceMerge || authoritative });
      const cursorMoved = Boolean(answer.serverTime) && answer.serverTime !== state.lastTeamTagSyncAt;
      if (answer.serverTime) state.lastTeamTagSyncAt = answer.serverTime;
      state.teamTagCatalogNeedsForceReload = false;
      if (authoritative) state.teamTagCatalogReady = true;
      if (changed) {
        options.render();
        options.notify();
      } else if (cursorMoved || !request.silent) {
        options.notify();
      }
      return changed;
    } catch (error) {
      if (options.getSyncGeneration() !== generation) return false;
      if (!request.silent) options.markSyncFailure(error, TEAM_TAG_MESSAGES.syncFailed);
      return false;
    }
  }

  function satisfies(runningRequest: PullRequest, request: PullRequest): boolean {
    return (
      (!request.forceFull || runningRequest.forceFull) &&
      (!request.forceMerge || runningRequest.forceMerge) &&
      (request.silent || !runningRequest.silent)
    );
  }

  function fold(a: PullRequest, b: PullRequest): PullRequest {
    return { forceFull: a.forceFull || b.forceFull, forceMerge: a.forceMerge || b.forceMerge, silent: a.silent && b.silent };
  }

  /** Pulls and merges the team's tags; resolves whether the catalog changed. */
  function syncTeamTags(pullOptions: TagPullOptions = {}): Promise<boolean> {
    const request: PullRequest = {
      forceFull: Boolean(pullOptions.forceFull),
      forceMerge: Boolean(pullOptions.forceMerge),
      silent: Boolean(pullOptions.silent),
    };
    if (running) {
      if (!satisfies(running.request, request)) queued = queued ? fold(queued, request) : request;
      return running.promise;
    }
    const flight: { request: PullRequest; promise: Promise<boolean> } = { request, promise: Promise.resolve(false) };
    flight.promise = (async () => {
      let changed = false;
      try {
        for (let next: PullRequest | null = request; next; ) {
          flight.request = next;
          if (await pullOnce(next)) changed = true;
          next = queued;
          queued = null;
        }
      } finally {
        if (running === flight) running = null;
      }
      return changed;
    })();
    running = flight;
    return flight.promise;
  }

  /** A forced full pull when the notes name tags the catalog neither has nor deleted. */
  async function syncMissingTagCatalogForNotes(notes: readonly unknown[]): Promise<boolean> {
    const list = (Array.isArray(notes) ? notes : []) as Record<string, unknown>[];
    if (!remoteNotesNeedTagCatalog(list, state.tags ?? [], state.deletedTagIds ?? [])) return false;
    return syncTeamTags({ forceFull: true, silent: true });
  }

  // ---- Writes ----------------------------------------------------------------

  const reload = () => syncTeamTags({ forceFull: true, forceMerge: true, silent: true });

  async function saveTagDefinitionResult(tag: TagRecord): Promise<TagWriteResult> {
    const session = sessionOf(state);
    if (!session || !options.canWriteSharedTags() || !tag?.id) return { status: 'invalidated' };
    const generation = options.getSyncGeneration();
    const moved = () => options.getSyncGeneration() !== generation;
    if (!state.teamTagCatalogReady) {
      await reload();
      if (moved()) return { status: 'invalidated' };
      if (!state.teamTagCatalogReady) {
        options.markSyncFailure(new Error(TEAM_TAG_MESSAGES.notLoaded), TEAM_TAG_MESSAGES.saveFailed);
        return { status: 'failed', error: new Error(TEAM_TAG_MESSAGES.notLoaded), notDispatched: true };
      }
    }
    let attempt = tagWithCurrentServerVersion(tag, state.tags);
    for (let round = 0; ; round += 1) {
      try {
        const saved = await api.saveTeamTag(session, tagCloudPayload(attempt) as unknown as JsonBody);
        if (moved()) return { status: 'invalidated' };
        let changed = mergeRemoteTags([saved]);
        if (await syncTeamTags({ forceFull: true, silent: true })) changed = true;
        if (moved()) return { status: 'invalidated' };
        options.markSyncSuccess();
        if (changed) options.render();
        options.notify();
        return { status: 'saved', tag: saved as unknown as TagRecord };
      } catch (error) {
        if (moved()) return { status: 'invalidated' };
        if (isConflict(error) && error.conflict?.reason === 'server-tag-missing' && round === 0) {
          // The service lost this tag (deleted elsewhere and purged, or a reset
          // catalog): make it anew once.
          await reload();
          if (moved()) return { status: 'invalidated' };
          const fresh: TagRecord = { ...attempt, syncedAt: '', updatedAt: new Date(now()).toISOString(), version: null };
          attempt = tagWithCurrentServerVersion(fresh, state.tags);
          continue;
        }
        if (isConflict(error)) {
          let changed = error.tag ? mergeRemoteTags([error.tag], { force: true }) : false;
          if (await reload()) changed = true;
          if (moved()) return { status: 'invalidated' };
          if (changed) options.render();
          options.notify();
          options.markSyncFailure(error, TEAM_TAG_MESSAGES.changedElsewhere);
          return { status: 'conflict', tag, error };
        }
        state.teamTagCatalogNeedsForceReload = true;
        await reload();
        if (moved()) return { status: 'invalidated' };
        options.markSyncFailure(error, TEAM_TAG_MESSAGES.saveFailed);
        return { status: 'failed', error };
      }
    }
  }

  async function deleteTagDefinitionResult(
    tagId: string,
    deleteOptions: { baseVersion: number | null; deletedAt?: string },
  ): Promise<TagWriteResult> {
    const session = sessionOf(state);
    if (!session || !options.canWriteSharedTags() || !tagId) return { status: 'failed' };
    const generation = options.getSyncGeneration();
    const moved = () => options.getSyncGeneration() !== generation;
    try {
      const tombstone = await api.deleteTeamTag(session, tagId, {
        baseVersion: deleteOptions.baseVersion,
        deletedAt: deleteOptions.deletedAt || new Date(now()).toISOString(),
      });
      if (moved()) return { status: 'failed' };
      let changed = mergeRemoteTags([tombstone]);
      if (await syncTeamTags({ forceFull: true, silent: true })) changed = true;
      if (moved()) return { status: 'failed' };
      options.markSyncSuccess();
      if (changed) options.render();
      options.notify();
      return { status: 'saved', tag: tombstone as unknown as TagRecord };
    } catch (error) {
      if (moved()) return { status: 'failed' };
      if (isConflict(error)) {
        let changed = error.tag ? mergeRemoteTags([error.tag], { force: true }) : false;
        if (await reload()) changed = true;
        if (moved()) return { status: 'failed' };
        if (changed) options.render();
        options.notify();
        options.markSyncFailure(error, TEAM_TAG_MESSAGES.changedElsewhere);
        return { status: 'failed', error };
      }
      state.teamTagCatalogNeedsForceReload = true;
      await reload();
      if (moved()) return { status: 'failed' };
      options.markSyncFailure(error, TEAM_TAG_MESSAGES.deleteFailed);
      return { status: 'failed', error };
    }
  }

  const lanes = createTagWriteCoordinator({
    context: tagEditContext,
    canWrite: () => Boolean(sessionOf(state)) && options.canWriteSharedTags(),
    send: saveTagDefinitionResult,
    sendDelete: deleteTagDefinitionResult,
    now,
  });

  /** Queues an edit of one tag (an intent, or the whole definition when none). */
  function saveTagEdit(tag: TagRecord, intent: TagIntent | null = null, saveOptions: TagSaveOptions = {}): Promise<TagWriteResult> {
    return lanes.save(tag, intent, saveOptions);
  }

  /** A reviewed save of a whole definition; resolves whether it was saved. */
  async function saveTagDefinition(tag: TagRecord): Promise<boolean> {
    return (await lanes.save(tag, null, { reviewed: true })).status === 'saved';
  }

  /** Deletes a tag on the service; resolves whether it was deleted. */
  async function deleteTagDefinition(tagId: string, deleteOptions: TagDeleteOptions = {}): Promise<boolean> {
    return (await lanes.remove(tagId, deleteOptions)).status === 'saved';
  }

  return {
    syncTeamTags,
    mergeRemoteTags,
    syncMissingTagCatalogForNotes,
    saveTagEdit,
    saveTagDefinition,
    deleteTagDefinition,
    tagEditContext,
    tagWriteLaneState: lanes.laneState,
  };
}

export type TeamTagSync = ReturnType<typeof createTeamTagSync>;
