import { describe, expect, it } from 'vitest';
import {
  EMAIL_PATTERN,
  mergeLoadedTeamMembers,
  normalizeTeamMemberCapacity,
  reconcileTeamMemberCapacity,
  sortTeamMembers,
  teamInviteMessage,
  teamMemberLimitMessage,
  upsertTeamMember,
} from './teamMembers';

describe('member order', () => {
  it('sorts by name ignoring case and accents, then role order, then id', () => {
    const members = [
      { id: 'm5', displayName: 'zoe', role: 'member' },
      { id: 'm4', displayName: 'Élodie', role: 'viewer' },
      { id: 'm3', displayName: 'elodie', role: 'admin' },
      { id: 'm2', displayName: 'Ari', role: 'viewer' },
      { id: 'm1', displayName: 'Ari', role: 'viewer' },
      { id: 'm0', displayName: 'ari', role: 'owner' },
    ];
    expect(sortTeamMembers(members).map((m) => m.id)).toEqual(['m0', 'm1', 'm2', 'm3', 'm4', 'm5']);
  });

  it('an upsert replaces the member with the same id and keeps the order', () => {
    const list = [
      { id: 'a', displayName: 'Ari' },
      { id: 'b', displayName: 'Bo' },
    ];
    expect(upsertTeamMember(list, { id: 'a', displayName: 'Cy' }).map((m) => `${m.id}:${m.displayName}`)).toEqual(['b:Bo', 'a:Cy']);
  });
});

describe('capacity', () => {
  it.each([
    [{ activeMembers: 3, maxMembers: 5 }, { activeMembers: 3, maxMembers: 5, atLimit: false, remainingMembers: 2 }],
    [{ activeMembers: 5, maxMembers: 5 }, { activeMembers: 5, maxMembers: 5, atLimit: true, remainingMembers: 0 }],
    [{ activeMembers: 7, maxMembers: 5 }, { activeMembers: 7, maxMembers: 5, atLimit: true, remainingMembers: 0 }],
    [{ activeMembers: 4, maxMembers: null }, { activeMembers: 4, maxMembers: null, atLimit: false, remainingMembers: null }],
    [{ activeMembers: -1, maxMembers: 0 }, { activeMembers: 0, maxMembers: null, atLimit: false, remainingMembers: null }],
    [{ activeMembers: 'x', maxMembers: 2.5 }, { activeMembers: 0, maxMembers: null, atLimit: false, remainingMembers: null }],
    [null, { activeMembers: 0, maxMembers: null, atLimit: false, remainingMembers: null }],
  ])('%o', (record, capacity) => {
    expect(normalizeTeamMemberCapacity(record)).toEqual(capacity);
  });

  it('recounts active members on the list and keeps the limit', () => {
    const members = [{ id: 'a' }, { id: 'b', status: 'active' }, { id: 'c', status: 'revoked' }];
    expect(reconcileTeamMemberCapacity(normalizeTeamMemberCapacity({ activeMembers: 9, maxMembers: 2 }), members)).toEqual({
      activeMembers: 2,
      maxMembers: 2,
      atLimit: true,
      remainingMembers: 0,
    });
  });

  it('names the limit when it is known', () => {
    expect(teamMemberLimitMessage(normalizeTeamMemberCapacity({ activeMembers: 5, maxMembers: 5 }))).toBe(
      'This team has reached its limit of 5 active members. Remove a member before adding or restoring another.',
    );
    expect(teamMemberLimitMessage(null)).toBe(
      'This team has reached its active member limit. Remove a member before adding or restoring another.',
    );
  });
});

describe('merging a loaded list', () => {
  it('keeps the local copy of pending members, even ones the service does not list yet', () => {
    const current = [
      { id: 'a', displayName: 'Ari', role: 'viewer' },
      { id: 'b', displayName: 'Bo', role: 'member' },
      { id: 'n', displayName: 'New', role: 'member' },
    ];
    const loaded = [
      { id: 'a', displayName: 'Ari', role: 'member' },
      { id: 'b', displayName: 'Bo', role: 'admin' },
      { id: 'c', displayName: 'Cy', role: 'member' },
    ];
    expect(mergeLoadedTeamMembers(loaded, current, ['a', 'n']).map((m) => `${m.id}:${m.role}`)).toEqual([
      'a:viewer',
      'b:admin',
      'c:member',
      'n:member',
    ]);
  });
});

describe('texts and checks', () => {
  it.each([
    ['sent', '', 'Invite emailed to Ines.'],
    ['logged', '', 'Invite link created for Ines. Email provider is in log mode.'],
    ['skipped', '', 'Ines was added. Email is disabled.'],
    ['failed', 'mailbox full', 'Ines was added, but email failed: mailbox full'],
    ['failed', '', 'Ines was added, but email failed.'],
    ['', '', 'Ines was invited.'],
  ])('invite message for %s', (status, error, message) => {
    expect(teamInviteMessage('Ines', status, error)).toBe(message);
  });

  it('an unnamed invitee is called Member', () => {
    expect(teamInviteMessage(' ', 'sent')).toBe('Invite emailed to Member.');
  });

  it.each([
    ['ines@example.test', true],
    ['a@b.c', true],
    ['ines@example', false],
    ['@example.test', false],
    ['ines@@example.test', false],
    ['ines smith@example.test', false],
    ['ines@.test', false],
  ])('%s is an address: %s', (address, valid) => {
    expect(EMAIL_PATTERN.test(address)).toBe(valid);
  });
});
