// Writes of one tag go out strictly one after the other, each based on the version
// the service returned for the previous write of that tag (never on one a catalog
// pull happened to bring in between); different tags write independently. A write
// that did not save stops its tag's lane: everything queued behind it gets the same
// answer and nothing more is sent for that tag until the user saves it again on
// purpose (a reviewed save).
import { applyTagIntent, type TagIntent, type TagRecord } from '../notes';

export type TagWriteStatus = 'saved' | 'conflict' | 'failed' | 'invalid' | 'invalidated' | 'deleted';

export interface TagWriteResult {
  status: TagWriteStatus;
  tag?: TagRecord | null;
  error?: unknown;
  unchanged?: boolean;
  notDispatched?: boolean;
}

export interface TagSaveOptions {
  /** An explicit user action: opens a fresh lane for a tag whose lane was stopped. */
  reviewed?: boolean;
}

export interface TagDeleteOptions {
  baseVersion?: number | null;
  deletedAt?: string;
}

export interface TagWriteCoordinatorOptions {
  /** The current write context; a change invalidates every queued and running write. */
  context: () => string;
  canWrite: () => boolean;
  /** Sends one whole definition (its `version` is the base version). */
  send: (tag: TagRecord) => Promise<TagWriteResult>;
  sendDelete: (tagId: string, options: { baseVersion: number | null; deletedAt?: string }) => Promise<TagWriteResult>;
  now?: () => number;
}

interface LaneItem {
  tag: TagRecord;
  intent: TagIntent | null;
  context: string;
  resolve: (result: TagWriteResult) => void;
}

interface Lane {
  queue: LaneItem[];
  running: Promise<TagWriteResult> | null;
  acknowledged: TagRecord | null;
  blocked: TagWriteResult | null;
  deleting: boolean;
}

const INVALIDATED: TagWriteResult = Object.freeze({ status: 'invalidated' });
const DELETED: TagWriteResult = Object.freeze({ status: 'deleted' });

function timeMs(value: unknown): number {
  if (typeof value !== 'string' || !value) return Number.NaN;
  return Date.parse(value);
}

function copyOf(tag: TagRecord): TagRecord {
  return {
    ...tag,
    aliases: Array.isArray(tag.aliases) ? [...tag.aliases] : [],
    assignedTeamMembers: Array.isArray(tag.assignedTeamMembers) ? [...tag.assignedTeamMembers] : [],
  };
}

export function createTagWriteCoordinator(options: TagWriteCoordinatorOptions) {
  const now = options.now ?? (() => Date.now());
  const lanes = new Map<string, Lane>();

  function newLane(): Lane {
    return { queue: [], running: null, acknowledged: null, blocked: null, deleting: false };
  }

  function laneFor(tagId: string): Lane {
    let lane = lanes.get(tagId);
    if (!lane) {
      lane = newLane();
      lanes.set(tagId, lane);
    }
    return lane;
  }

  function discardIfIdle(tagId: string, lane: Lane): void {
    if (lanes.get(tagId) !== lane) return;
    if (!lane.running && lane.queue.length === 0 && !lane.blocked && !lane.deleting) lanes.delete(tagId);
  }

  // An edit intent moves the time forward from its base, so the service and every
  // catalog merge see it as newer than what it was based on, even with a clock behind.
  function payloadFor(item: LaneItem, base: TagRecord): TagWriteResult | TagRecord {
    if (!item.intent) return { ...copyOf(item.tag), version: base.version ?? null };
    const applied = applyTagIntent(base, item.intent);
    if (applied.error) return { status: 'invalid', tag: copyOf(base), error: applied.error };
    if (!applied.changed) return { status: 'saved', tag: copyOf(base), unchanged: true };
    const baseTime = timeMs(base.updatedAt) || timeMs(base.syncedAt);
    const at = Number.isNaN(baseTime) ? now() : Math.max(now(), baseTime + 1);
    return { ...applied.definition, updatedAt: new Date(at).toISOString(), version: base.version ?? null };
  }

  async function writeOne(lane: Lane, item: LaneItem): Promise<TagWriteResult> {
    if (options.context() !== item.context || !options.canWrite()) return INVALIDATED;
    const base = lane.acknowledged ?? item.tag;
    const payload = payloadFor(item, base);
    if ('status' in payload) return payload as TagWriteResult;
    try {
      const result = await options.send(payload as TagRecord);
      if (options.context() !== item.context) return INVALIDATED;
      return result;
    } catch (error) {
      if (options.context() !== item.context) return INVALIDATED;
      return { status: 'failed', error };
    }
  }

  function drain(tagId: string, lane: Lane): void {
    const item = lane.queue.shift();
    if (!item) {
      lane.running = null;
      discardIfIdle(tagId, lane);
      return;
    }
    const running = writeOne(lane, item);
    lane.running = running;
    void running.then((result) => {
      if (result.status === 'saved') {
        if (result.tag) lane.acknowledged = copyOf(result.tag);
        item.resolve(result);
      } else {
        lane.blocked = result;
        item.resolve(result);
        for (const waiting of lane.queue.splice(0)) waiting.resolve(result);
      }
      drain(tagId, lane);
    });
  }

  function save(tag: TagRecord, intent: TagIntent | null = null, saveOptions: TagSaveOptions = {}): Promise<TagWriteResult> {
    const tagId = typeof tag?.id === 'string' ? tag.id : '';
    if (!tagId) return Promise.resolve({ status: 'invalidated' });
    let lane = laneFor(tagId);
    if (lane.deleting) return Promise.resolve(DELETED);
    if (lane.blocked) {
      if (!saveOptions.reviewed) return Promise.resolve(lane.blocked);
      lane = newLane();
      lanes.set(tagId, lane);
    }
    const current = lane;
    return new Promise<TagWriteResult>((resolve) => {
      current.queue.push({ tag: copyOf(tag), intent, context: options.context(), resolve });
      if (!current.running) drain(tagId, current);
    });
  }

  async function remove(tagId: string, deleteOptions: TagDeleteOptions = {}): Promise<TagWriteResult> {
    const lane = laneFor(tagId);
    if (lane.deleting) return DELETED;
    const context = options.context();
    lane.deleting = true;
    for (const waiting of lane.queue.splice(0)) waiting.resolve(DELETED);
    const running = lane.running;
    const before = running ? await running : null;
    if (options.context() !== context || !options.canWrite()) {
      lane.deleting = false;
      lane.blocked = INVALIDATED;
      return INVALIDATED;
    }
    if (before && before.status !== 'saved') {
      lane.deleting = false;
      lane.blocked = before;
      return before;
    }
    const baseVersion = lane.acknowledged?.version ?? deleteOptions.baseVersion ?? null;
    let result: TagWriteResult;
    try {
      result = await options.sendDelete(tagId, { baseVersion, deletedAt: deleteOptions.deletedAt });
    } catch (error) {
      result = { status: 'failed', error };
    }
    if (options.context() !== context) result = INVALIDATED;
    lane.blocked = result;
    // A failed delete leaves the tag as it was; only a reviewed save writes it again.
    if (result.status !== 'saved') lane.deleting = false;
    return result;
  }

  /** What a lane holds, for the editor's display and for tests. */
  function laneState(tagId: string): { writing: boolean; queued: number; blocked: TagWriteStatus | null; deleting: boolean } | null {
    const lane = lanes.get(tagId);
    if (!lane) return null;
    return {
      writing: Boolean(lane.running),
      queued: lane.queue.length,
      blocked: lane.blocked?.status ?? null,
      deleting: lane.deleting,
    };
  }

  return { save, remove, laneState };
}

export type TagWriteCoordinator = ReturnType<typeof createTagWriteCoordinator>;
