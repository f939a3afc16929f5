import { describe, expect, it } from 'vitest';
import {
  CAPABILITY_KEYS,
  ROLE_ORDER,
  canPushSharedNotes,
  capabilitiesForRole,
  desktopControlGates,
  hasCapability,
  normalizeCapabilities,
  normalizeMember,
  roleLabel,
  roleSortValue,
} from './permissions';

// The role table written out once more as rows of granted roles, so a slip in
// either copy shows up as a difference.
const GRANTED_TO: Record<string, string> = {
  canUseDesktop: 'owner admin member viewer',
  canUseCompanion: 'owner admin member mobile recorder',
  canUploadAudio: 'owner admin member mobile recorder',
  canDownloadClips: 'owner admin member',
  canCreateNotes: 'owner admin member',
  canEditNotes: 'owner admin member',
  canCompleteNotes: 'owner admin member',
  canRestoreNotes: 'owner admin member',
  canDeleteNotes: 'owner admin',
  canManageTeam: 'owner admin',
  canViewMessages: 'owner admin member mobile viewer',
  canCreateMessageThreads: 'owner admin member',
  canReplyToMessages: 'owner admin member mobile',
  canManageMessages: 'owner admin',
};

describe('role table', () => {
  it.each(CAPABILITY_KEYS.map((key) => [key]))('%s is granted to exactly its roles', (key) => {
    const granted = ROLE_ORDER.filter((role) => capabilitiesForRole(role)[key]);
    expect(granted.join(' ')).toBe(GRANTED_TO[key]);
  });

  it('hands out copies that callers cannot use to change the table', () => {
    const map = capabilitiesForRole('viewer');
    map.canDeleteNotes = true;
    expect(capabilitiesForRole('viewer').canDeleteNotes).toBe(false);
  });
});

describe('normalisation', () => {
  it('a viewer granted canEditNotes can edit and nothing more', () => {
    const map = normalizeCapabilities({ canEditNotes: true }, 'viewer');
    expect(map).toEqual({ ...capabilitiesForRole('viewer'), canEditNotes: true });
  });

  it('keeps the role value for keys that are not booleans and ignores unknown keys', () => {
    const map = normalizeCapabilities({ canDeleteNotes: 'yes', canFly: true, canManageTeam: false }, 'owner');
    expect(map.canDeleteNotes).toBe(true);
    expect(map.canManageTeam).toBe(false);
    expect(map).not.toHaveProperty('canFly');
  });

  it.each([null, undefined, 'owner', ['canUseDesktop']])('a map of %o gives the fallback role', (value) => {
    expect(normalizeCapabilities(value, 'member')).toEqual(capabilitiesForRole('member'));
  });

  it.each([
    [undefined, 'canUseDesktop', true],
    [undefined, 'canCreateNotes', false],
    [{}, 'canViewMessages', true],
    [{ canCreateNotes: true }, 'canCreateNotes', true],
    [{ canUseDesktop: false }, 'canUseDesktop', false],
    [capabilitiesForRole('owner'), 'canNotAThing', false],
  ])('hasCapability(%o, %s) is %s', (map, key, expected) => {
    expect(hasCapability(map, key)).toBe(expected);
  });

  it.each([
    ['director', 'Viewer', 5],
    [undefined, 'Viewer', 5],
    ['admin', 'Admin', 1],
    ['recorder', 'Recorder', 4],
  ])('role %o is labelled %s and sorts at %i', (role, label, order) => {
    expect(roleLabel(role)).toBe(label);
    expect(roleSortValue(role)).toBe(order);
  });

  it.each([
    [{ displayName: ' Sam ', id: 'mem-1', role: 'admin' }, { displayName: 'Sam', id: 'mem-1', role: 'admin' }],
    [{ display_name: 'Ana', role: 'stage' }, { displayName: 'Ana', id: '', role: 'viewer' }],
    [{ displayName: 5, id: 7 }, { displayName: '', id: '', role: 'viewer' }],
    ['Sam', null],
    [null, null],
  ])('normalizeMember(%o)', (value, expected) => {
    expect(normalizeMember(value)).toEqual(expected);
  });
});

describe('control gates', () => {
  it('a viewer reads but cannot record, write or manage', () => {
    const gates = desktopControlGates(capabilitiesForRole('viewer'), { signedIn: true });
    expect(gates.record).toEqual({ enabled: false, title: 'Recording is not enabled for this role.' });
    expect(gates.draftInput).toMatchObject({ enabled: false, placeholder: 'This role cannot create notes.' });
    expect(gates.addNote.title).toBe('This role cannot create notes.');
    expect(gates.completeNote.title).toBe('This role cannot complete notes');
    expect(gates.restoreNote.title).toBe('This role cannot restore notes');
    expect(gates.deleteNote.visible).toBe(false);
    expect(gates.tagManager.readOnly).toBe(true);
    expect(gates.teamTab.visible).toBe(false);
    expect(gates.projectTitle).toEqual({ enabled: false, title: 'Only owners and admins can change the project title.' });
    expect(gates.clipDownload.label).toBe('Phone clips unavailable');
    expect(gates.messages.visible).toBe(true);
  });

  it('a member writes notes and tags but cannot delete or manage the team', () => {
    const gates = desktopControlGates(capabilitiesForRole('member'), { signedIn: true });
    expect(gates.record).toEqual({ enabled: true, title: 'Hold to record note' });
    expect(gates.draftInput).toMatchObject({ enabled: true, placeholder: 'Type or dictate a note...' });
    expect(gates.completeNote.title).toBe('Mark complete');
    expect(gates.restoreNote.title).toBe('Move back to to-do');
    expect(gates.tagManager.readOnly).toBe(false);
    expect(gates.deleteNote.visible).toBe(false);
    expect(gates.teamTab.visible).toBe(false);
  });

  it('the required-update gate switches writes off even for an owner', () => {
    const gates = desktopControlGates(capabilitiesForRole('owner'), { signedIn: true, blocked: true });
    expect([gates.record.enabled, gates.addNote.enabled, gates.noteEditor.enabled, gates.tagManager.readOnly]).toEqual([
      false,
      false,
      false,
      true,
    ]);
    expect(gates.teamTab.visible).toBe(true);
  });

  it('the project title is editable before sign-in whatever the role', () => {
    expect(desktopControlGates(capabilitiesForRole('viewer'), { signedIn: false }).projectTitle.enabled).toBe(true);
  });

  it.each([
    ['viewer', false],
    ['member', true],
    [{ ...capabilitiesForRole('viewer'), canCompleteNotes: true }, true],
  ])('%o may push shared notes: %s', (roleOrMap, expected) => {
    const map = typeof roleOrMap === 'string' ? capabilitiesForRole(roleOrMap) : roleOrMap;
    expect(canPushSharedNotes(map)).toBe(expected);
  });
});
