// One change to one tag, applied to the definition the service last acknowledged,
// never to what an editor shows but has not confirmed: two quick edits of one tag
// then never undo each other, whichever order their answers arrive in.
import { MAX_ASSIGNED_TEAM_MEMBERS, normalizeTag, type TagRecord } from './tagCatalog';

export type TagIntent =
  | { type: 'name'; value: string }
  | { type: 'color'; value: string }
  | { type: 'add-member'; value: string; index?: number }
  | { type: 'remove-member'; value: string };

export type TagIntentError = 'empty-name' | 'empty-color' | 'empty-member' | 'member-limit' | 'invalid-intent';

export interface TagIntentResult {
  tag: TagRecord;
  changed: boolean;
  error: TagIntentError | null;
}

function collapse(value: unknown): string {
  return typeof value === 'string' ? value.replace(/\s+/g, ' ').trim() : '';
}

/** Names with white space collapsed, no empties, no repeats ignoring case, at most 20. */
export function uniqueAssignedNames(names: readonly unknown[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const entry of names) {
    const name = collapse(entry);
    const folded = name.toLowerCase();
    if (!name || seen.has(folded)) continue;
    seen.add(folded);
    out.push(name);
    if (out.length === MAX_ASSIGNED_TEAM_MEMBERS) break;
  }
  return out;
}

/** A detached copy of a tag definition with its assigned names normalised. */
export function copyTagDefinition(tag: TagRecord): TagRecord {
  const members = uniqueAssignedNames([
    ...(Array.isArray(tag.assignedTeamMembers) ? tag.assignedTeamMembers : []),
    ...(Array.isArray(tag.assignedTeamMembers) && tag.assignedTeamMembers.length > 0 ? [] : [tag.assignedTeamMember]),
  ]);
  return {
    ...tag,
    aliases: Array.isArray(tag.aliases) ? [...tag.aliases] : [],
    assignedTeamMembers: members,
    assignedTeamMember: members[0] ?? '',
  };
}

function definitionKey(tag: TagRecord): string {
  const normal = normalizeTag(tag);
  return JSON.stringify(
    normal
      ? [normal.id, normal.name, normal.color, normal.aliases, normal.prefixOnly === true, normal.assignedTeamMembers]
      : null,
  );
}

function withMembers(tag: TagRecord, members: string[]): TagRecord {
  return { ...tag, assignedTeamMembers: members, assignedTeamMember: members[0] ?? '' };
}

export function applyTagIntent(base: TagRecord, intent: TagIntent | { type: string; value?: unknown; index?: unknown }): TagIntentResult {
  const tag = copyTagDefinition(base);
  const unchanged = (error: TagIntentError | null): TagIntentResult => ({ tag, changed: false, error });
  let next: TagRecord;
  switch (intent?.type) {
    case 'name': {
      const name = typeof intent.value === 'string' ? intent.value.trim() : '';
      if (!name) return unchanged('empty-name');
      next = { ...tag, name };
      break;
    }
    case 'color': {
      const color = typeof intent.value === 'string' ? intent.value.trim() : '';
      if (!color) return unchanged('empty-color');
      next = { ...tag, color };
      break;
    }
    case 'add-member': {
      const name = collapse(intent.value);
      if (!name) return unchanged('empty-member');
      const members = tag.assignedTeamMembers;
      if (members.some((member) => member.toLowerCase() === name.toLowerCase())) return unchanged(null);
      if (members.length >= MAX_ASSIGNED_TEAM_MEMBERS) return unchanged('member-limit');
      const at =
        typeof intent.index === 'number' && Number.isInteger(intent.index)
          ? Math.min(Math.max(intent.index, 0), members.length)
          : members.length;
      next = withMembers(tag, [...members.slice(0, at), name, ...members.slice(at)]);
      break;
    }
    case 'remove-member': {
      const folded = collapse(intent.value).toLowerCase();
      next = withMembers(
        tag,
        tag.assignedTeamMembers.filter((member) => member.toLowerCase() !== folded),
      );
      break;
    }
    default:
      return unchanged('invalid-intent');
  }
  return { tag: next, changed: definitionKey(next) !== definitionKey(tag), error: null };
}
