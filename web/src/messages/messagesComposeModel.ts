// What a new note conversation may contain: which notes, which recipients, and the
// payload the service accepts. The service checks the same limits; checking here
// lets the composer keep the draft and say what to change before anything is sent.
import { capabilitiesForRole } from '../permissions';
import { isPlainObject } from '../utils';

export const MAX_SELECTED_NOTES = 20;
export const MAX_MESSAGE_CHARACTERS = 4000;
export const MAX_PARTICIPANTS = 50;
export const MUTATION_ID_PATTERN = /^[A-Za-z0-9_][A-Za-z0-9._:-]{0,127}$/;

export class MessageComposeValidationError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'MessageComposeValidationError';
  }
}

export interface MessageParticipantCandidate {
  id: string;
  displayName: string;
  role: string;
}

export interface MessageNoteRef {
  id: string;
  version: number;
}

export interface MessageThreadCreatePayload {
  clientMutationId: string;
  message: string;
  notes: MessageNoteRef[];
  participantMemberIds: string[];
}

type Loose = Record<string, unknown>;


function text(value: unknown): string {
  return typeof value === 'string' || typeof value === 'number' ? String(value).trim() : '';
}

function distinctIds(ids: unknown): string[] {
  if (!Array.isArray(ids)) return [];
  const seen = new Set<string>();
  for (const raw of ids) {
    const id = text(raw);
    if (id) seen.add(id);
  }
  return [...seen];
}

function records(list: unknown): Loose[] {
  return Array.isArray(list) ? list.filter(isPlainObject) : [];
}

export function toggleMessageNoteSelection(selectedIds: unknown, noteId: unknown): string[] {
  const selection = distinctIds(selectedIds);
  const id = text(noteId);
  if (!id) return selection;
  if (selection.includes(id)) return selection.filter((candidate) => candidate !== id);
  if (selection.length >= MAX_SELECTED_NOTES) return selection;
  return [...selection, id];
}

export function selectedMessageNotes<T extends object>(notes: readonly T[], selectedIds: unknown): T[] {
  const byId = new Map<string, T>();
  for (const note of records(notes)) {
    const id = text(note.id);
    if (id && !byId.has(id)) byId.set(id, note as T);
  }
  const chosen: T[] = [];
  for (const id of distinctIds(selectedIds)) {
    const note = byId.get(id) as Loose | undefined;
    if (note && !note.deletedAt) chosen.push(note as T);
  }
  return chosen;
}

function noteRef(note: Loose): MessageNoteRef | null {
  const id = text(note.id);
  const raw = note.remoteNoteVersion;
  const version = typeof raw === 'number' ? raw : typeof raw === 'string' && raw.trim() ? Number(raw) : NaN;
  if (!id || !Number.isSafeInteger(version) || version <= 0) return null;
  return { id, version };
}

export function messageThreadNoteRefs(notes: unknown): MessageNoteRef[] {
  return records(notes)
    .map(noteRef)
    .filter((ref): ref is MessageNoteRef => ref !== null);
}

export function normalizeMessageParticipantCandidates(rawMembers: unknown): MessageParticipantCandidate[] {
  const seen = new Set<string>();
  const candidates: MessageParticipantCandidate[] = [];
  for (const member of records(rawMembers)) {
    const id = text(member.id);
    if (!id || seen.has(id)) continue;
    const role = text(member.role) || 'member';
    if (!capabilitiesForRole(role).canViewMessages) continue;
    seen.add(id);
    const displayName = [member.displayName, member.name, member.display_name].map(text).find(Boolean) || 'Team member';
    candidates.push({ id, displayName, role });
  }
  return candidates;
}

function candidateIdSet(candidates: unknown): Set<string> {
  return new Set(normalizeMessageParticipantCandidates(candidates).map((candidate) => candidate.id));
}

function otherSubmitters(notes: unknown, currentMemberId: unknown): string[] {
  const current = text(currentMemberId);
  return distinctIds(records(notes).map((note) => note.submitterMemberId)).filter((id) => id !== current);
}

export function proposedMessageParticipantIds(notes: unknown, candidates: unknown, currentMemberId: unknown): string[] {
  const available = candidateIdSet(candidates);
  return otherSubmitters(notes, currentMemberId).filter((id) => available.has(id));
}

export function unavailableProposedMessageParticipantCount(notes: unknown, candidates: unknown, currentMemberId: unknown): number {
  const available = candidateIdSet(candidates);
  return otherSubmitters(notes, currentMemberId).filter((id) => !available.has(id)).length;
}

export function activeMessageParticipantIds(selectedIds: unknown, candidates: unknown): string[] {
  const available = candidateIdSet(candidates);
  return distinctIds(selectedIds).filter((id) => available.has(id));
}

export function messageParticipantCandidates(
  candidates: unknown,
  selectedIds: unknown,
): (MessageParticipantCandidate & { selected: boolean })[] {
  const selected = new Set(distinctIds(selectedIds));
  return normalizeMessageParticipantCandidates(candidates).map((candidate) => ({ ...candidate, selected: selected.has(candidate.id) }));
}

export function buildMessageThreadCreatePayload(input: {
  message?: unknown;
  mutationId?: unknown;
  notes?: unknown;
  participantIds?: unknown;
}): MessageThreadCreatePayload {
  const message = typeof input.message === 'string' ? input.message.trim() : '';
  if (!message || message.length > MAX_MESSAGE_CHARACTERS) {
    throw new MessageComposeValidationError(`The message must be between 1 and ${MAX_MESSAGE_CHARACTERS} characters.`);
  }
  const clientMutationId = text(input.mutationId);
  if (!MUTATION_ID_PATTERN.test(clientMutationId)) {
    throw new MessageComposeValidationError('The message request could not be prepared. Try again.');
  }
  const notes = records(input.notes);
  const refs = messageThreadNoteRefs(notes);
  if (refs.length === 0 || refs.length < notes.length) {
    throw new MessageComposeValidationError('Wait for every selected note to finish syncing, then try again.');
  }
  if (refs.length > MAX_SELECTED_NOTES) {
    throw new MessageComposeValidationError(`Choose no more than ${MAX_SELECTED_NOTES} notes.`);
  }
  const participantMemberIds = distinctIds(input.participantIds);
  if (participantMemberIds.length === 0 || participantMemberIds.length > MAX_PARTICIPANTS) {
    throw new MessageComposeValidationError(`Choose between 1 and ${MAX_PARTICIPANTS} message participants.`);
  }
  return { clientMutationId, message, notes: refs, participantMemberIds };
}
