import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { getElements } from '../dom';
import { capabilitiesForRole } from '../permissions';
import { createInitialState, type AppState, type TeamMember } from '../state';
import { normalizeTeamMemberCapacity } from '../team';
import { createTeamDialogRenderer, inviteDeliveryText, type TeamDialogActions } from './teamDialog';

const INDEX = readFileSync(join(import.meta.dirname, '../../index.html'), 'utf8');
const DIALOG = /<section id="team-dialog"[\s\S]*?\n {4}<\/section>/.exec(INDEX)![0];

function member(id: string, displayName: string, role: string, extra: Partial<TeamMember> = {}): TeamMember {
  return { id, displayName, role, email: '', memberCategory: 'adult_staff', status: 'active', ...extra };
}

function setup(members: TeamMember[], maxMembers: number | null = null, actions: TeamDialogActions = {}) {
  document.body.innerHTML = DIALOG;
  const state: AppState = createInitialState();
  state.capabilities = capabilitiesForRole('admin');
  state.currentMember = { id: 'me', displayName: 'Ari', role: 'admin' } as AppState['currentMember'];
  state.teamDialogOpen = true;
  state.teamMembers = members;
  state.teamMemberCapacity = normalizeTeamMemberCapacity({
    activeMembers: members.filter((m) => m.status !== 'revoked').length,
    maxMembers,
  });
  const renderer = createTeamDialogRenderer({ state, els: getElements(document), actions });
  renderer.renderTeamDialog();
  return { state, renderer };
}

const row = (id: string) => document.querySelector<HTMLElement>(`.team-member-row[data-member-id="${id}"]`)!;
const control = <T extends HTMLElement = HTMLButtonElement>(id: string, selector: string) => row(id).querySelector<T>(selector)!;
const select = (id: string, field: string) => control<HTMLSelectElement>(id, `[data-field="${field}"]`);

describe('team dialog', () => {
  const people = [
    member('own', 'Dana Director', 'owner', { email: 'dana@example.test' }),
    member('me', 'Ari Assistant', 'admin'),
    member('sam', 'Sam Sound', 'member', { email: 'sam@example.test' }),
    member('gone', 'Gil Gone', 'viewer', { status: 'revoked' }),
  ];

  it('summarises the team and draws the role help', () => {
    setup(people, 5);
    expect(document.getElementById('team-dialog-summary')!.textContent).toBe('3 of 5 active, 1 removed');
    expect(document.getElementById('team-member-count')!.textContent).toBe('4 members');
    expect([...document.querySelectorAll('.team-member-section h4')].map((h) => h.textContent)).toEqual(['Active 3', 'Removed 1']);
    expect([...document.querySelectorAll('.team-role-help-list dt')].map((dt) => dt.textContent)).toEqual([
      'Owner',
      'Admin',
      'Member',
      'Mobile',
      'Recorder',
      'Viewer',
    ]);
    expect(document.querySelector('.team-usage-pane')!.hasAttribute('hidden')).toBe(true);
  });

  it.each([
    // member, end button text, its disabled state, selects disabled, resend disabled
    ['own', 'Owner', true, true, true],
    ['me', 'You', true, true, true],
    ['sam', 'Remove', false, false, false],
  ])('row %s: "%s" button disabled %s, selects disabled %s, resend disabled %s', (id, label, endOff, selectsOff, resendOff) => {
    setup(people);
    const end = control(id, '[data-team-action="remove"]');
    expect([end.textContent, end.disabled]).toEqual([label, endOff]);
    expect(select(id, 'role').disabled).toBe(selectsOff);
    expect(select(id, 'category').disabled).toBe(selectsOff);
    expect(control(id, '[data-team-action="resend"]').disabled).toBe(resendOff);
  });

  it('an owner row offers only Owner; others every role but owner', () => {
    setup(people);
    const options = (id: string) => [...select(id, 'role').options].map((o) => o.value);
    expect(options('own')).toEqual(['owner']);
    expect(options('sam')).toEqual(['admin', 'member', 'mobile', 'recorder', 'viewer']);
  });

  it('at the limit: adding and restoring are off, with the reason on the button', () => {
    setup(people, 3);
    const submit = document.getElementById('team-member-submit') as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    expect(submit.title).toBe('Remove a member before adding another. This team allows 3 active members.');
    expect(control('gone', '[data-team-action="restore"]').disabled).toBe(true);
    expect(control('gone', '[data-team-action="delete"]').getAttribute('aria-label')).toBe('Permanently delete Gil Gone');
    expect(control('gone', '[data-team-action="email-edit"]').textContent).toBe('Removed from active team');
  });

  it('a pending row has every control off and keeps an address being typed when another row changes', () => {
    const { state, renderer } = setup(people);
    state.teamMemberPendingIds = ['sam'];
    renderer.renderTeamDialog();
    expect(row('sam').classList.contains('pending')).toBe(true);
    expect([...row('sam').querySelectorAll<HTMLButtonElement>('button, select')].every((c) => c.disabled)).toBe(true);

    state.teamMemberPendingIds = [];
    state.teamMemberEmailEditId = 'gone';
    renderer.renderTeamDialog();
    const input = row('gone').querySelector<HTMLInputElement>('input[type="email"]')!;
    input.value = 'gil@exam';
    state.teamMemberRowStatuses = { sam: { kind: 'saved', message: 'Saved as Viewer', updatedAt: '' } };
    renderer.renderTeamDialog();
    expect(row('gone').querySelector<HTMLInputElement>('input[type="email"]')!.value).toBe('gil@exam');
    expect(row('sam').querySelector('.team-member-row-status')!.textContent).toBe('Saved as Viewer');
  });

  it('row controls reach the team controller', () => {
    const actions = { updateTeamMemberRole: vi.fn(), revokeTeamMember: vi.fn(), saveTeamMemberEmail: vi.fn() };
    const { state, renderer } = setup(people, null, actions);
    const role = select('sam', 'role');
    role.value = 'viewer';
    role.dispatchEvent(new Event('change', { bubbles: true }));
    control('sam', '[data-team-action="remove"]').click();
    state.teamMemberEmailEditId = 'sam';
    renderer.renderTeamDialog();
    const input = row('sam').querySelector<HTMLInputElement>('input[type="email"]')!;
    input.value = 'Sam.S@Example.test';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(actions.updateTeamMemberRole).toHaveBeenCalledWith('sam', 'viewer');
    expect(actions.revokeTeamMember).toHaveBeenCalledWith('sam');
    expect(actions.saveTeamMemberEmail).toHaveBeenCalledWith('sam', 'Sam.S@Example.test');
  });

  it('the invite card shows the link, the delivery and a Copy button', () => {
    const copy = vi.fn();
    const { state, renderer } = setup(people, null, { copyLastInviteLink: copy });
    state.lastTeamInvite = { displayName: 'Ines', email: 'ines@example.test', emailStatus: 'logged', emailProvider: 'log', emailError: '', inviteLink: 'vellumark://invite/abc' };
    renderer.renderTeamDialog();
    const card = document.getElementById('team-invite-link-card')!;
    expect(card.hidden).toBe(false);
    expect(card.querySelector('.team-invite-title')!.textContent).toBe('Invite for Ines');
    expect(card.querySelector('.team-invite-label')!.textContent).toBe('Logged only');
    expect(card.querySelector<HTMLInputElement>('.team-invite-link')!.value).toBe('vellumark://invite/abc');
    card.querySelector<HTMLButtonElement>('[data-team-action="copy-invite"]')!.click();
    expect(copy).toHaveBeenCalled();
    state.lastTeamInvite = null;
    renderer.renderTeamDialog();
    expect(card.hidden).toBe(true);
  });

  it.each([
    ['sent', 'smtp', '', 'Email sent', 'Email sent via smtp. The link is below in case you need to resend it manually.'],
    ['failed', '', 'mailbox full', 'Email failed', 'mailbox full'],
    ['failed', '', '', 'Email failed', 'Email failed. Share the link below manually.'],
    ['skipped', 'none', '', 'Email off', 'Email sending is disabled. Share the link below manually.'],
    ['', '', '', 'Link ready', 'Select this link on another device to accept the invite.'],
  ])('delivery %s/%s/%s reads "%s"', (status, provider, error, label, detail) => {
    expect(inviteDeliveryText(status, provider, error)).toEqual({ label, detail });
  });

  it('lists nothing yet while loading, and says so once loaded empty', () => {
    const { state, renderer } = setup([]);
    expect(document.getElementById('team-member-list')!.textContent).toBe('Team members will appear here.');
    state.teamMembersBusy = true;
    renderer.renderTeamDialog();
    expect(document.getElementById('team-member-list')!.textContent).toBe('Loading team...');
  });
});
