import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createTeamController, type TeamApi, type TeamControllerOptions, type TeamState } from './teamController';
import { capabilitiesForRole } from '../permissions';
import { normalizeTeamMemberCapacity, type TeamMember } from './teamMembers';
import { deferred } from '../deferred.fixture';
import { cloudSessionFixture } from '../cloudSession.fixture';

const FORM = `
  <section id="team-dialog" hidden>
    <input id="team-member-name" /><input id="team-member-email" />
    <select id="team-member-role"><option value="admin">Admin</option><option value="member">Member</option><option value="viewer">Viewer</option><option value="owner">Owner</option></select>
    <select id="team-member-category"><option value="adult_staff">Adult / staff</option><option value="student_13_plus">Student 13+</option></select>
    <div id="team-member-list"></div>
  </section>
  <button id="team-tab">Team</button>
  <p id="recording-status"></p>`;

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

function member(id: string, displayName: string, role = 'member', extra: Partial<TeamMember> = {}): TeamMember {
  return { id, displayName, role, memberCategory: 'adult_staff', email: '', status: 'active', ...extra };
}

function limitError(message: string, capacity: unknown) {
  return Object.assign(new Error(message), { code: 'team_member_limit_reached', capacity });
}

function setup(overrides: Partial<TeamControllerOptions> = {}, { role = 'owner', members = [] as TeamMember[] } = {}) {
  const state: TeamState = {
    cloudSession: cloudSessionFixture({ sessionToken: 'tok', team: { id: 'team-1', name: 'Hamlet', projectTitle: '' } }),
    capabilities: capabilitiesForRole(role),
    currentMember: { id: 'me', displayName: 'Dana', role },
    cloudStatus: '',
    teamDialogOpen: false,
    teamMembers: members,
    teamMemberCapacity: normalizeTeamMemberCapacity({ activeMembers: members.length, maxMembers: null }),
    teamMembersBusy: false,
    teamMembersStatus: '',
    teamMemberPendingIds: [],
    teamMemberRowStatuses: {},
    teamMemberEmailEditId: '',
    lastTeamInvite: null,
    teamUsageBusy: false,
    teamUsageStatus: 'old',
    teamUsageReport: { old: true },
    teamUsageLoadedAt: 'then',
  };
  const api = {
    fetchTeamMembers: vi.fn<TeamApi['fetchTeamMembers']>(async () => ({ members: state.teamMembers, capacity: null })),
    createTeamMember: vi.fn<TeamApi['createTeamMember']>(async (_s, m) => ({ id: 'new', status: 'active', email: '', ...m })),
    createTeamInvite: vi.fn<TeamApi['createTeamInvite']>(async (_s, m) => ({
      member: { id: 'new', status: 'active', ...m },
      invite: { inviteLink: 'vellumark://invite/tok-1' },
      email: { status: 'sent', provider: 'smtp' },
    })),
    updateTeamMember: vi.fn<TeamApi['updateTeamMember']>(async (_s, id, patch) => ({
      id,
      ...state.teamMembers.find((m) => m.id === id),
      ...patch,
    })),
    deleteTeamMember: vi.fn<TeamApi['deleteTeamMember']>(async (_s, id) => id),
  };
  const els = {
    teamDialog: byId('team-dialog'),
    teamTab: byId('team-tab'),
    teamMemberName: byId<HTMLInputElement>('team-member-name'),
    teamMemberEmail: byId<HTMLInputElement>('team-member-email'),
    teamMemberRole: byId<HTMLSelectElement>('team-member-role'),
    teamMemberCategory: byId<HTMLSelectElement>('team-member-category'),
    teamMemberList: byId('team-member-list'),
    recordStatus: byId('recording-status'),
  };
  const renderer = { render: vi.fn() };
  const confirm = vi.fn(async () => true);
  const logger = { info: vi.fn(), warn: vi.fn() };
  const controller = createTeamController({
    state,
    els,
    renderer,
    api,
    confirmDestructiveAction: confirm,
    logger,
    now: () => new Date('2026-03-04T19:05:00.000Z'),
    ...overrides,
  });
  const row = (id: string) => state.teamMemberRowStatuses[id] as { kind: string; message: string } | undefined;
  return { controller, state, api, els, renderer, confirm, logger, row };
}

beforeEach(() => {
  document.body.innerHTML = FORM;
});

describe('opening and loading', () => {
  it('a role without team management gets the refusal on the main status line and no dialog', () => {
    const { controller, state, api, els } = setup({}, { role: 'member' });
    controller.openTeamManager();
    expect(state.teamDialogOpen).toBe(false);
    expect(els.teamDialog.hidden).toBe(true);
    expect(els.recordStatus.textContent).toBe('Your role cannot manage the team.');
    expect(api.fetchTeamMembers).not.toHaveBeenCalled();
  });

  it('opens, loads quietly, focuses the name field; closing returns focus to the Team tab', async () => {
    const { controller, state, api, els } = setup({}, { members: [member('a', 'Ari')] });
    controller.openTeamManager();
    expect(state.teamDialogOpen).toBe(true);
    expect(els.teamDialog.hidden).toBe(false);
    expect(document.activeElement).toBe(els.teamMemberName);
    expect(state.teamMembersStatus).toBe('');
    await vi.waitFor(() => expect(state.teamMembersStatus).toBe('Team permissions loaded.'));
    expect(api.fetchTeamMembers).toHaveBeenCalledTimes(1);

    controller.closeTeamManager();
    expect([state.teamDialogOpen, els.teamDialog.hidden]).toEqual([false, true]);
    expect(document.activeElement).toBe(els.teamTab);
  });

  it('the required-update gate stops every operation with its message', async () => {
    const { controller, state, api, els } = setup({ updateGate: { active: () => true, message: () => 'Update first.' } });
    controller.openTeamManager();
    await controller.loadTeamMembers({ silent: true });
    expect([state.teamDialogOpen, state.teamMembersStatus, els.recordStatus.textContent]).toEqual([false, 'Update first.', 'Update first.']);
    els.recordStatus.textContent = '';
    await controller.loadTeamMembers({ silent: true });
    expect(els.recordStatus.textContent).toBe('');
    els.teamMemberName.value = 'Ines';
    await controller.saveTeamMemberFromForm();
    expect(api.fetchTeamMembers).not.toHaveBeenCalled();
    expect(api.createTeamMember).not.toHaveBeenCalled();
  });

  it('only the latest load writes, and a failed load shows the service message', async () => {
    const first = deferred<{ members: TeamMember[]; capacity: unknown }>();
    const second = deferred<{ members: TeamMember[]; capacity: unknown }>();
    const { controller, state, api } = setup();
    api.fetchTeamMembers.mockImplementationOnce(() => first.promise).mockImplementationOnce(() => second.promise);
    const a = controller.loadTeamMembers();
    expect(state.teamMembersStatus).toBe('Loading team...');
    const b = controller.loadTeamMembers();
    second.resolve({ members: [member('b', 'Bo')], capacity: { activeMembers: 1, maxMembers: 3 } });
    await b;
    first.resolve({ members: [member('old', 'Stale')], capacity: null });
    await a;
    expect(state.teamMembers.map((m) => m.id)).toEqual(['b']);
    expect(state.teamMemberCapacity).toMatchObject({ activeMembers: 1, maxMembers: 3, remainingMembers: 2 });
    expect(state.teamMembersBusy).toBe(false);

    api.fetchTeamMembers.mockRejectedValueOnce(new Error('Could not reach Vellumark while loading team members.'));
    await controller.loadTeamMembers();
    expect(state.teamMembersStatus).toBe('Could not reach Vellumark while loading team members.');
    api.fetchTeamMembers.mockResolvedValueOnce({ members: [], capacity: null });
    await controller.loadTeamMembers();
    expect(state.teamMembersStatus).toBe('No team members found.');
  });

  it('a load that saw a role change start keeps the optimistic role and the status line', async () => {
    const load = deferred<{ members: TeamMember[]; capacity: unknown }>();
    const save = deferred<TeamMember>();
    const { controller, state, api } = setup({}, { members: [member('a', 'Ari', 'viewer'), member('b', 'Bo', 'viewer')] });
    api.fetchTeamMembers.mockImplementationOnce(() => load.promise);
    api.updateTeamMember.mockImplementationOnce(() => save.promise);
    const loading = controller.loadTeamMembers();
    const saving = controller.updateTeamMemberRole('a', 'admin');
    load.resolve({ members: [member('a', 'Ari', 'viewer'), member('b', 'Bo', 'mobile')], capacity: null });
    await loading;
    expect(state.teamMembers.map((m) => `${m.id}:${m.role}`)).toEqual(['a:admin', 'b:mobile']);
    expect(state.teamMembersStatus).toBe('Saving Ari...');
    save.resolve(member('a', 'Ari', 'admin'));
    await saving;
    expect(state.teamMembersStatus).toBe('Ari is Admin.');
  });

  it('a load that saw a change finish meanwhile does not overwrite the list', async () => {
    const load = deferred<{ members: TeamMember[]; capacity: unknown }>();
    const { controller, state, api } = setup({}, { members: [member('a', 'Ari', 'viewer')] });
    api.fetchTeamMembers.mockImplementationOnce(() => load.promise);
    const loading = controller.loadTeamMembers();
    await controller.updateTeamMemberRole('a', 'admin');
    load.resolve({ members: [member('a', 'Ari', 'viewer')], capacity: null });
    await loading;
    expect(state.teamMembers[0]!.role).toBe('admin');
    expect(state.teamMembersStatus).toBe('Ari is Admin.');
  });
});

describe('adding and inviting', () => {
  it.each([
    ['', '', 'member', null, 'Enter a member name.'],
    ['Ines', '', 'owner', null, 'Owner can only be changed with Transfer Ownership.'],
    [
      'Ines',
      '',
      'member',
      { activeMembers: 5, maxMembers: 5 },
      'This team has reached its limit of 5 active members. Remove a member before adding or restoring another.',
    ],
    ['Ines', 'ines', 'member', null, 'Enter a valid email address.'],
    ['Ines', 'ines@stage', 'member', null, 'Enter a valid email address.'],
    ['Ines', 'ines @stage.test', 'member', null, 'Enter a valid email address.'],
  ])('refuses name %j, e-mail %j with role %s', async (name, email, role, capacity, message) => {
    const { controller, state, api, els } = setup();
    if (capacity) state.teamMemberCapacity = normalizeTeamMemberCapacity(capacity);
    els.teamMemberName.value = name;
    els.teamMemberEmail.value = email;
    els.teamMemberRole.value = role;
    await controller.saveTeamMemberFromForm();
    expect(state.teamMembersStatus).toBe(message);
    expect(api.createTeamMember).not.toHaveBeenCalled();
    expect(api.createTeamInvite).not.toHaveBeenCalled();
    // The form keeps what was typed, for correcting.
    expect([els.teamMemberName.value, els.teamMemberEmail.value]).toEqual([name, email]);
  });

  it('without an e-mail creates a member, clears the invite card and resets the form', async () => {
    const { controller, state, api, els } = setup({}, { members: [member('a', 'Ari')] });
    state.lastTeamInvite = { inviteLink: 'vellumark://invite/old' };
    els.teamMemberName.value = '  Ines  ';
    els.teamMemberRole.value = 'viewer';
    els.teamMemberCategory.value = 'student_13_plus';
    await controller.saveTeamMemberFromForm();
    expect(api.createTeamMember).toHaveBeenCalledWith(state.cloudSession, {
      displayName: 'Ines',
      memberCategory: 'student_13_plus',
      role: 'viewer',
    });
    expect(state.teamMembers.map((m) => m.id)).toEqual(['a', 'new']);
    expect(state.teamMemberCapacity.activeMembers).toBe(2);
    expect(state.lastTeamInvite).toBeNull();
    expect(state.teamMembersStatus).toBe('Ines is Viewer.');
    expect([els.teamMemberName.value, els.teamMemberRole.value, els.teamMemberCategory.value]).toEqual(['', 'member', 'adult_staff']);
  });

  it('with an e-mail sends an invite and keeps the link for the invite card', async () => {
    const { controller, state, api, els } = setup();
    els.teamMemberName.value = 'Ines';
    els.teamMemberEmail.value = 'ines@example.test';
    await controller.saveTeamMemberFromForm();
    expect(api.createTeamInvite).toHaveBeenCalledWith(state.cloudSession, expect.objectContaining({ email: 'ines@example.test' }));
    expect(state.lastTeamInvite).toEqual({
      displayName: 'Ines',
      email: 'ines@example.test',
      emailError: '',
      emailProvider: 'smtp',
      emailStatus: 'sent',
      inviteLink: 'vellumark://invite/tok-1',
    });
    expect(state.teamMembersStatus).toBe('Invite emailed to Ines.');
  });

  it('a full team refusal from the service updates the capacity', async () => {
    const { controller, state, api, els } = setup();
    api.createTeamMember.mockRejectedValueOnce(limitError('This team is full.', { activeMembers: 5, maxMembers: 5 }));
    els.teamMemberName.value = 'Ines';
    await controller.saveTeamMemberFromForm();
    expect(state.teamMembersStatus).toBe('This team is full.');
    expect(state.teamMemberCapacity.atLimit).toBe(true);
    expect(state.teamMembersBusy).toBe(false);
  });
});

describe('changing a role', () => {
  it('a second change while the first is saving says so and sends nothing', async () => {
    const save = deferred<TeamMember>();
    const { controller, api, row } = setup({}, { members: [member('a', 'Ari', 'viewer')] });
    api.updateTeamMember.mockImplementationOnce(() => save.promise);
    const first = controller.updateTeamMemberRole('a', 'admin');
    expect(row('a')).toMatchObject({ kind: 'saving', message: 'Saving Admin...' });
    await controller.updateTeamMemberRole('a', 'mobile');
    expect(row('a')).toMatchObject({ kind: 'saving', message: 'Still saving Admin...' });
    expect(api.updateTeamMember).toHaveBeenCalledTimes(1);
    save.resolve(member('a', 'Ari', 'admin'));
    await first;
    expect(row('a')).toMatchObject({ kind: 'saved', message: 'Saved as Admin' });
  });

  it('a refused change puts the previous role back and shows the service message on the row', async () => {
    const { controller, state, api, row, logger } = setup({}, { members: [member('a', 'Ari', 'viewer')] });
    api.updateTeamMember.mockRejectedValueOnce(new Error('Only owners may promote.'));
    await controller.updateTeamMemberRole('a', 'admin');
    expect(state.teamMembers[0]!.role).toBe('viewer');
    expect(row('a')).toMatchObject({ kind: 'failed', message: 'Only owners may promote.' });
    expect(state.teamMembersStatus).toBe('Only owners may promote.');
    expect(state.teamMemberPendingIds).toEqual([]);
    expect(logger.info).toHaveBeenCalledWith('[Vellumark team role] request', expect.objectContaining({ previousRole: 'viewer', nextRole: 'admin' }));
    expect(logger.warn).toHaveBeenCalledWith('[Vellumark team role] failed', expect.anything());
  });

  it.each([
    ['an admin changing an owner', 'admin', 'owner', 'admin', 'Only owners can change owner members.'],
    ['anyone promoting to owner', 'owner', 'member', 'owner', 'Owner can only be changed with Transfer Ownership.'],
  ])('%s is refused', async (_label, currentRole, rowRole, nextRole, message) => {
    const { controller, api, row } = setup({}, { role: currentRole, members: [member('a', 'Ari', rowRole)] });
    await controller.updateTeamMemberRole('a', nextRole);
    expect(row('a')).toMatchObject({ kind: 'failed', message });
    expect(api.updateTeamMember).not.toHaveBeenCalled();
  });
});

describe('member type and e-mail', () => {
  it.each([
    ['me', 'member'],
    ['o', 'owner'],
  ])('the type of %s cannot be changed here', async (id, role) => {
    const { controller, api, row } = setup({}, { members: [member(id, 'Someone', role)] });
    await controller.updateTeamMemberCategory(id, 'student_13_plus');
    expect(row(id)).toMatchObject({ kind: 'failed', message: 'Owner and current-user member type cannot be changed here.' });
    expect(api.updateTeamMember).not.toHaveBeenCalled();
  });

  it('saves another member type with its labels', async () => {
    const { controller, state, row } = setup({}, { members: [member('a', 'Ari')] });
    await controller.updateTeamMemberCategory('a', 'student_13_plus');
    expect(row('a')).toMatchObject({ kind: 'saved', message: 'Saved as Student 13+' });
    expect(state.teamMembersStatus).toBe('Ari is Student 13+.');
  });

  it('an address with capitals and a trailing space is saved trimmed and in lower case', async () => {
    const { controller, state, api, row } = setup({}, { members: [member('a', 'Ari')] });
    state.teamMemberEmailEditId = 'a';
    await controller.saveTeamMemberEmail('a', ' Ari@Example.TEST ');
    expect(api.updateTeamMember).toHaveBeenCalledWith(state.cloudSession, 'a', { email: 'ari@example.test' });
    expect(row('a')).toMatchObject({ kind: 'saved', message: 'Email saved.' });
    expect(state.teamMembersStatus).toBe('Ari uses ari@example.test.');
    expect(state.teamMemberEmailEditId).toBe('');
  });

  it('an address without a dot after the @ is refused', async () => {
    const { controller, state, api, row } = setup({}, { members: [member('a', 'Ari')] });
    await controller.saveTeamMemberEmail('a', 'ari@example');
    expect(row('a')).toMatchObject({ kind: 'failed', message: 'Enter a valid email.' });
    expect(state.teamMembersStatus).toBe('Enter a valid email address.');
    expect(api.updateTeamMember).not.toHaveBeenCalled();
  });

  it('removing an address, and a refused change that restores the old one', async () => {
    const { controller, state, api, row } = setup({}, { members: [member('a', 'Ari', 'member', { email: 'ari@example.test' })] });
    await controller.saveTeamMemberEmail('a', '');
    expect(row('a')).toMatchObject({ kind: 'saved', message: 'Email removed.' });
    expect(state.teamMembersStatus).toBe('Ari no longer has an email.');

    api.updateTeamMember.mockRejectedValueOnce(new Error(''));
    await controller.saveTeamMemberEmail('a', 'new@example.test');
    expect(state.teamMembers[0]!.email).toBe('');
    expect(row('a')).toMatchObject({ kind: 'failed', message: 'Email save failed.' });
    expect(state.teamMembersStatus).toBe('Could not update email.');
  });

  it('an unchanged address only ends editing; editing does not start while the member is saving', async () => {
    const { controller, state, api } = setup({}, { members: [member('a', 'Ari', 'member', { email: 'ari@example.test' })] });
    state.teamMemberEmailEditId = 'a';
    await controller.saveTeamMemberEmail('a', 'ARI@example.test');
    expect(state.teamMemberEmailEditId).toBe('');
    expect(api.updateTeamMember).not.toHaveBeenCalled();

    state.teamMemberPendingIds = ['a'];
    controller.startTeamMemberEmailEdit('a');
    expect(state.teamMemberEmailEditId).toBe('');
  });
});

describe('resending invites', () => {
  it.each([
    [member('a', 'Ari'), 'Add an email first.'],
    [member('a', 'Ari', 'owner', { email: 'ari@example.test' }), 'Owner can only be changed with Transfer Ownership.'],
  ])('refuses %#', async (row0, message) => {
    const { controller, api, row } = setup({}, { members: [row0] });
    await controller.resendTeamMemberInvite('a');
    expect(row('a')).toMatchObject({ kind: 'failed', message });
    expect(api.createTeamInvite).not.toHaveBeenCalled();
  });

  it.each([
    ['sent', { kind: 'saved', message: 'Invite sent.' }, 'Invite emailed to Ari.'],
    ['failed', { kind: 'failed', message: 'Email failed.' }, 'Ari was added, but email failed: no relay'],
  ])('an invite whose e-mail was %s', async (status, rowStatus, dialog) => {
    const { controller, state, api, row } = setup({}, { members: [member('a', 'Ari', 'viewer', { email: 'ari@example.test', memberCategory: '' })] });
    api.createTeamInvite.mockResolvedValueOnce({
      member: member('a', 'Ari', 'viewer', { email: 'ari@example.test' }),
      invite: { inviteLink: 'vellumark://invite/t2' },
      email: { status, error: status === 'failed' ? 'no relay' : '' },
    });
    await controller.resendTeamMemberInvite('a');
    expect(api.createTeamInvite).toHaveBeenCalledWith(state.cloudSession, {
      displayName: 'Ari',
      email: 'ari@example.test',
      memberCategory: 'adult_staff',
      role: 'viewer',
    });
    expect(row('a')).toMatchObject(rowStatus);
    expect(state.teamMembersStatus).toBe(dialog);
    expect(state.lastTeamInvite).toMatchObject({ inviteLink: 'vellumark://invite/t2' });
  });

  it('copies the last link, or says to select it when the clipboard refuses', async () => {
    const writeText = vi.fn(async () => undefined);
    const { controller, state } = setup({ clipboard: { writeText } });
    state.lastTeamInvite = { inviteLink: 'vellumark://invite/t3' };
    await controller.copyLastInviteLink();
    expect(writeText).toHaveBeenCalledWith('vellumark://invite/t3');
    expect(state.teamMembersStatus).toBe('Invite link copied.');
    writeText.mockRejectedValueOnce(new Error('denied'));
    await controller.copyLastInviteLink();
    expect(state.teamMembersStatus).toBe('Copy failed. Select the invite link below.');
  });
});

describe('removing, restoring and deleting', () => {
  it('removing counts the member out at once and restoring counts them back', async () => {
    const { controller, state, confirm } = setup({}, { members: [member('a', 'Ari'), member('b', 'Bo')] });
    state.teamMemberCapacity = normalizeTeamMemberCapacity({ activeMembers: 2, maxMembers: 2 });
    await controller.revokeTeamMember('a');
    expect(confirm).toHaveBeenCalledWith({
      title: 'Remove Ari?',
      body: 'Ari will be removed from the active team and will no longer be able to sign in as this team member. You can restore them later from Removed.',
      actionLabel: 'Remove',
    });
    expect(state.teamMemberCapacity).toMatchObject({ activeMembers: 1, atLimit: false });
    expect(state.teamMembersStatus).toBe('Ari was removed from the active team.');

    await controller.reactivateTeamMember('a');
    expect(state.teamMemberCapacity).toMatchObject({ activeMembers: 2, atLimit: true });
    expect(state.teamMembersStatus).toBe('Ari was restored.');
  });

  it('restoring at the limit is refused; a declined removal sends nothing', async () => {
    const { controller, state, api, confirm } = setup({}, { members: [member('a', 'Ari', 'member', { status: 'revoked' }), member('b', 'Bo')] });
    state.teamMemberCapacity = normalizeTeamMemberCapacity({ activeMembers: 1, maxMembers: 1 });
    await controller.reactivateTeamMember('a');
    expect(state.teamMembersStatus).toBe(
      'This team has reached its limit of 1 active members. Remove a member before adding or restoring another.',
    );
    confirm.mockResolvedValueOnce(false);
    await controller.revokeTeamMember('b');
    expect(api.updateTeamMember).not.toHaveBeenCalled();
  });

  it('only an owner removes an owner', async () => {
    const { controller, state, confirm } = setup({}, { role: 'admin', members: [member('o', 'Olga', 'owner')] });
    await controller.revokeTeamMember('o');
    expect(state.teamMembersStatus).toBe('Only owners can remove owner members.');
    expect(confirm).not.toHaveBeenCalled();
  });

  it.each([
    [member('a', 'Ari'), 'Remove this member before permanently deleting them.'],
    [member('a', 'Ari', 'owner', { status: 'revoked' }), 'Owner records cannot be permanently deleted from this view.'],
  ])('permanent deletion refuses %#', async (row0, message) => {
    const { controller, state, api } = setup({}, { members: [row0] });
    await controller.permanentlyDeleteTeamMember('a');
    expect(state.teamMembersStatus).toBe(message);
    expect(api.deleteTeamMember).not.toHaveBeenCalled();
  });

  it('deletes a removed member for good, and reports a refusal on the row', async () => {
    const { controller, state, api, confirm, row } = setup({}, { members: [member('a', 'Ari', 'member', { status: 'revoked' }), member('b', 'Bo', 'member', { status: 'revoked' })] });
    await controller.permanentlyDeleteTeamMember('a');
    expect(confirm).toHaveBeenCalledWith(expect.objectContaining({ title: 'Permanently delete Ari?', actionLabel: 'Delete' }));
    expect(state.teamMembers.map((m) => m.id)).toEqual(['b']);
    expect(state.teamMembersStatus).toBe('Ari was permanently deleted from the Team list. Notes and audio were preserved.');

    api.deleteTeamMember.mockRejectedValueOnce(new Error(''));
    await controller.permanentlyDeleteTeamMember('b');
    expect(row('b')).toMatchObject({ kind: 'failed', message: 'Delete failed.' });
    expect(state.teamMembersStatus).toBe('Could not permanently delete team member.');
    expect(state.teamMemberPendingIds).toEqual([]);
  });
});

it('loading usage with the usage pane switched off only clears it', async () => {
  const fetchSpy = vi.spyOn(globalThis, 'fetch');
  const { controller, state } = setup();
  await controller.loadTeamUsage();
  expect(state).toMatchObject({ teamUsageReport: null, teamUsageStatus: '', teamUsageLoadedAt: '', teamUsageBusy: false });
  expect(fetchSpy).not.toHaveBeenCalled();
  fetchSpy.mockRestore();
});
