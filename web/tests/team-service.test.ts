// The team manager's operations against the local team service: the answers the
// service gives are the ones the controller reads (members, capacity, invite links
// and mail outcomes), and a refusal puts the member back as it was.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { cloudSessionFromAnswer } from '../src/api';
import { capabilitiesForRole } from '../src/permissions';
import { createTeamController, type TeamState } from '../src/team';
import { createInitialState } from '../src/state';
import { serviceBinary, startTeamServiceProcess, type LocalTeamService } from './signinService';

const binary = serviceBinary();

describe('team manager against the local team service', () => {
  let service: LocalTeamService;
  let state: TeamState;
  let team: ReturnType<typeof createTeamController>;
  const form = { name: { value: '' }, email: { value: '' }, role: { value: 'member' }, category: { value: 'adult_staff' } };
  const byName = (name: string) => state.teamMembers.find((m) => m.displayName === name);

  beforeAll(async () => {
    if (!binary) throw new Error('cannot run here: no team service build (set VM_BUILD_DIR to a build with vellumark-team-service)');
    service = await startTeamServiceProcess(binary);
    const session = cloudSessionFromAnswer(service.owner, service.ownerName, service.baseUrl);
    state = {
      ...createInitialState(),
      cloudSession: session,
      capabilities: capabilitiesForRole('owner'),
      currentMember: session.member,
    };
    team = createTeamController({
      state,
      els: {
        teamMemberName: form.name as HTMLInputElement,
        teamMemberEmail: form.email as HTMLInputElement,
        teamMemberRole: form.role as HTMLSelectElement,
        teamMemberCategory: form.category as HTMLSelectElement,
      },
      confirmDestructiveAction: async () => true,
      logger: { info: () => undefined, warn: () => undefined },
    });
  });

  afterAll(async () => {
    await service?.stop();
  });

  it('loads, invites, changes, removes, restores and deletes a member', async () => {
    await team.loadTeamMembers();
    expect(state.teamMembersStatus).toBe('Team permissions loaded.');
    expect(state.teamMembers.map((m) => m.displayName)).toEqual([service.ownerName]);
    expect(state.teamMemberCapacity).toMatchObject({ activeMembers: 1, maxMembers: null });

    form.name.value = 'Ines Invitee';
    form.email.value = 'ines@example.test';
    form.role.value = 'viewer';
    await team.saveTeamMemberFromForm();
    expect(state.lastTeamInvite).toMatchObject({
      displayName: 'Ines Invitee',
      email: 'ines@example.test',
      emailStatus: 'logged',
      inviteLink: expect.stringMatching(/^vellumark:\/\/invite\/.+/),
    });
    expect(state.teamMembersStatus).toBe('Invite link created for Ines Invitee. Email provider is in log mode.');
    expect(state.teamMemberCapacity.activeMembers).toBe(2);
    const ines = byName('Ines Invitee')!;

    await team.updateTeamMemberRole(ines.id, 'member');
    expect(state.teamMembersStatus).toBe('Ines Invitee is Member.');
    await team.updateTeamMemberCategory(ines.id, 'student_13_plus');
    expect(byName('Ines Invitee')).toMatchObject({ role: 'member', memberCategory: 'student_13_plus' });
    await team.saveTeamMemberEmail(ines.id, ' Ines.I@Example.TEST ');
    expect(byName('Ines Invitee')!.email).toBe('ines.i@example.test');

    await team.revokeTeamMember(ines.id);
    expect(byName('Ines Invitee')!.status).toBe('revoked');
    expect(state.teamMemberCapacity.activeMembers).toBe(1);
    await team.reactivateTeamMember(ines.id);
    expect(state.teamMemberCapacity.activeMembers).toBe(2);

    await team.revokeTeamMember(ines.id);
    await team.permanentlyDeleteTeamMember(ines.id);
    expect(byName('Ines Invitee')).toBeUndefined();
    await team.loadTeamMembers();
    expect(state.teamMembers.map((m) => m.displayName)).toEqual([service.ownerName]);
  });

  it('a role the service refuses is put back with its message on the row', async () => {
    form.name.value = 'Sam Sound';
    form.email.value = '';
    form.role.value = 'member';
    await team.saveTeamMemberFromForm();
    expect(state.teamMembersStatus).toBe('Sam Sound is Member.');
    const sam = byName('Sam Sound')!;

    await team.updateTeamMemberRole(sam.id, 'stagehand');
    expect(byName('Sam Sound')!.role).toBe('member');
    const row = state.teamMemberRowStatuses[sam.id] as { kind: string; message: string };
    expect(row.kind).toBe('failed');
    expect(row.message).not.toBe('Role save failed.');
    expect(state.teamMembersStatus).toBe(row.message);
    expect(state.teamMemberPendingIds).toEqual([]);
  });
});
