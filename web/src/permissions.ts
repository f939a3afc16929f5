// Roles, the capabilities each grants, and the gates of the controls that need them.
// Fixed data and pure functions only; the service stays the authority on writes.
import { isPlainObject } from './utils';

export const CAPABILITY_KEYS = [
  'canUseDesktop',
  'canUseCompanion',
  'canUploadAudio',
  'canDownloadClips',
  'canCreateNotes',
  'canEditNotes',
  'canCompleteNotes',
  'canRestoreNotes',
  'canDeleteNotes',
  'canManageTeam',
  'canViewMessages',
  'canCreateMessageThreads',
  'canReplyToMessages',
  'canManageMessages',
] as const;

export type CapabilityKey = (typeof CAPABILITY_KEYS)[number];
export type CapabilityMap = Record<CapabilityKey, boolean>;

export const ROLE_ORDER = ['owner', 'admin', 'member', 'mobile', 'recorder', 'viewer'] as const;
export type Role = (typeof ROLE_ORDER)[number];

export const ROLE_LABELS: Readonly<Record<Role, string>> = Object.freeze({
  owner: 'Owner',
  admin: 'Admin',
  member: 'Member',
  mobile: 'Mobile',
  recorder: 'Recorder',
  viewer: 'Viewer',
});

export const DEFAULT_ROLE: Role = 'viewer';
// Sessions from services that send no capability map predate roles: their members
// were owners.
export const LEGACY_DESKTOP_ROLE: Role = 'owner';

function grants(...keys: CapabilityKey[]): CapabilityMap {
  const map = {} as CapabilityMap;
  for (const key of CAPABILITY_KEYS) map[key] = keys.includes(key);
  return map;
}

const FULL_ACCESS = grants(...CAPABILITY_KEYS);

export const ROLE_CAPABILITIES: Readonly<Record<Role, Readonly<CapabilityMap>>> = Object.freeze({
  owner: Object.freeze({ ...FULL_ACCESS }),
  admin: Object.freeze({ ...FULL_ACCESS }),
  member: Object.freeze(
    grants(
      'canUseDesktop',
      'canUseCompanion',
      'canUploadAudio',
      'canDownloadClips',
      'canCreateNotes',
      'canEditNotes',
      'canCompleteNotes',
      'canRestoreNotes',
      'canViewMessages',
      'canCreateMessageThreads',
      'canReplyToMessages',
    ),
  ),
  mobile: Object.freeze(grants('canUseCompanion', 'canUploadAudio', 'canViewMessages', 'canReplyToMessages')),
  recorder: Object.freeze(grants('canUseCompanion', 'canUploadAudio')),
  viewer: Object.freeze(grants('canUseDesktop', 'canViewMessages')),
});

export const COMPANION_UPLOAD_ROLES: readonly Role[] = Object.freeze(['owner', 'admin', 'member', 'mobile', 'recorder']);

export interface MemberRecord {
  displayName: string;
  id: string;
  role: Role;
}


export function normalizeRole(role: unknown): Role {
  return typeof role === 'string' && (ROLE_ORDER as readonly string[]).includes(role) ? (role as Role) : DEFAULT_ROLE;
}

export function capabilitiesForRole(role: unknown): CapabilityMap {
  return { ...ROLE_CAPABILITIES[normalizeRole(role)] };
}

export function normalizeCapabilities(map: unknown, fallbackRole: unknown = DEFAULT_ROLE): CapabilityMap {
  const result = capabilitiesForRole(fallbackRole);
  if (!isPlainObject(map)) return result;
  for (const key of CAPABILITY_KEYS) {
    if (typeof map[key] === 'boolean') result[key] = map[key] as boolean;
  }
  return result;
}

export function hasCapability(map: unknown, capability: CapabilityKey | string): boolean {
  const normalized = normalizeCapabilities(map, DEFAULT_ROLE);
  return (normalized as Record<string, boolean>)[capability] === true;
}

export function normalizeMember(value: unknown): MemberRecord | null {
  if (!isPlainObject(value)) return null;
  const name =
    typeof value.displayName === 'string'
      ? value.displayName
      : typeof value.display_name === 'string'
        ? value.display_name
        : '';
  return {
    displayName: name.trim(),
    id: typeof value.id === 'string' ? value.id : '',
    role: normalizeRole(value.role),
  };
}

export function roleLabel(role: unknown): string {
  return ROLE_LABELS[normalizeRole(role)];
}

export function roleOrder(): Role[] {
  return [...ROLE_ORDER];
}

export function roleSortValue(role: unknown): number {
  return ROLE_ORDER.indexOf(normalizeRole(role));
}

export function legacyDesktopCapabilities(): CapabilityMap {
  return capabilitiesForRole(LEGACY_DESKTOP_ROLE);
}

export function capabilityKeys(): CapabilityKey[] {
  return [...CAPABILITY_KEYS];
}

export function uploadAudioRoles(): Role[] {
  return [...COMPANION_UPLOAD_ROLES];
}

export function allCapabilities(value: unknown): CapabilityMap {
  const map = {} as CapabilityMap;
  for (const key of CAPABILITY_KEYS) map[key] = Boolean(value);
  return map;
}

// ---------------------------------------------------------------------------
// Control gates: what each gated control shows for a capability map. Renderers
// apply these; the required-update gate is folded in by the caller.

export const DESKTOP_ROLE_REFUSAL = 'This role cannot use the desktop notebook.';

export interface ControlGate {
  enabled: boolean;
  title: string;
}

export interface DesktopControlGates {
  record: ControlGate;
  draftInput: ControlGate & { placeholder: string };
  addNote: ControlGate;
  noteEditor: ControlGate;
  completeNote: ControlGate;
  restoreNote: ControlGate;
  deleteNote: { visible: boolean };
  tagManager: { readOnly: boolean };
  teamTab: { visible: boolean };
  projectTitle: ControlGate;
  clipDownload: ControlGate & { label: string };
  messages: { visible: boolean };
}

export const GATE_MESSAGES = Object.freeze({
  record: 'Recording is not enabled for this role.',
  createNotes: 'This role cannot create notes.',
  addNote: 'Your role cannot create notes.',
  editNotes: 'This role cannot edit notes.',
  commitEdit: 'Your role cannot edit notes.',
  editTags: 'Your role cannot edit tags.',
  completeNotes: 'This role cannot complete notes',
  restoreNotes: 'This role cannot restore notes',
  deleteNotes: 'Your role cannot delete notes.',
  manageTeam: 'Your role cannot manage the team.',
  projectTitle: 'Only owners and admins can change the project title.',
  saveProjectTitle: 'Your role cannot change project settings.',
  downloadClips: 'Phone clip downloads are not enabled for this role.',
  changeNotes: 'Your role cannot change notes.',
});

// `blocked` is true while something other than the role switches writes off
// (the required-update gate).
export function desktopControlGates(map: unknown, options: { signedIn?: boolean; blocked?: boolean } = {}): DesktopControlGates {
  const can = (key: CapabilityKey) => hasCapability(map, key) && !options.blocked;
  const recordOk = can('canCreateNotes') && can('canUploadAudio');
  const createOk = can('canCreateNotes');
  const clipsOk = hasCapability(map, 'canDownloadClips');
  const titleOk = !options.signedIn || hasCapability(map, 'canManageTeam');
  return {
    record: { enabled: recordOk, title: recordOk ? 'Hold to record note' : GATE_MESSAGES.record },
    draftInput: {
      enabled: createOk,
      title: createOk ? '' : GATE_MESSAGES.createNotes,
      placeholder: createOk ? 'Type or dictate a note...' : GATE_MESSAGES.createNotes,
    },
    addNote: { enabled: createOk, title: createOk ? 'Add note' : GATE_MESSAGES.createNotes },
    noteEditor: { enabled: can('canEditNotes'), title: can('canEditNotes') ? '' : GATE_MESSAGES.editNotes },
    completeNote: {
      enabled: can('canCompleteNotes'),
      title: can('canCompleteNotes') ? 'Mark complete' : GATE_MESSAGES.completeNotes,
    },
    restoreNote: {
      enabled: can('canRestoreNotes'),
      title: can('canRestoreNotes') ? 'Move back to to-do' : GATE_MESSAGES.restoreNotes,
    },
    deleteNote: { visible: hasCapability(map, 'canDeleteNotes') },
    tagManager: { readOnly: !can('canEditNotes') },
    teamTab: { visible: hasCapability(map, 'canManageTeam') },
    projectTitle: { enabled: titleOk, title: titleOk ? '' : GATE_MESSAGES.projectTitle },
    clipDownload: {
      enabled: clipsOk,
      title: clipsOk ? '' : GATE_MESSAGES.downloadClips,
      label: clipsOk ? '' : 'Phone clips unavailable',
    },
    messages: { visible: hasCapability(map, 'canViewMessages') },
  };
}

// A shared note may be pushed by anyone who may change notes in any way.
export function canPushSharedNotes(map: unknown): boolean {
  return (['canCreateNotes', 'canEditNotes', 'canCompleteNotes', 'canRestoreNotes'] as const).some((key) =>
    hasCapability(map, key),
  );
}

export const ROLE_HELP: ReadonlyArray<{ role: Role; label: string; text: string }> = Object.freeze([
  {
    role: 'owner',
    label: 'Owner',
    text: 'Full access to the Vellumark desktop and the iPhone companion app, note recording, note editing, note deletion, team management, tag management, messages and channel creation.',
  },
  { role: 'admin', label: 'Admin', text: 'The same in-app access as Owner.' },
  {
    role: 'member',
    label: 'Member',
    text: 'Same as Admin, except no team or tag management, no note deletion, and no channel creation or channel management.',
  },
  {
    role: 'mobile',
    label: 'Mobile',
    text: 'Full iPhone Companion app access only. Can record and upload notes, and can send and receive messages.',
  },
  { role: 'recorder', label: 'Recorder', text: 'Same iPhone recording access as Mobile, except no message access.' },
  { role: 'viewer', label: 'Viewer', text: 'Desktop read-only access to notes, messages, and message threads.' },
]);
