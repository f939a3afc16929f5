import { describe, expect, it } from 'vitest';
import { defaultTags } from './config';
import { capabilitiesForRole } from './permissions';
import { createInitialState, currentEventDateLabel } from './state';

describe('createInitialState', () => {
  it('starts signed out, in the to-do tag view, with the viewer capabilities', () => {
    const state = createInitialState();
    expect(state).toMatchObject({
      notes: [],
      eventName: 'Untitled Project',
      cloudSession: null,
      sessionExpired: false,
      completionView: 'todo',
      sortMode: 'tag',
      railCollapsed: false,
      sidePanelTab: 'notes',
      cloudStatus: 'Ready',
      localSnapshotSaved: null,
      teamMemberCapacity: { activeMembers: 0, atLimit: false, maxMembers: null, remainingMembers: null },
    });
    expect(state.capabilities).toEqual(capabilitiesForRole('viewer'));
    expect(state.appUpdate.status).toBe('idle');
    expect(state.messages.composeMode).toBe('browse');
    expect(state.eventDate).toBe(currentEventDateLabel());
  });

  it('holds its own copy of the default catalog', () => {
    const state = createInitialState();
    expect(state.tags.map((tag) => tag.id)).toEqual(defaultTags.map((tag) => tag.id));
    state.tags[0]!.aliases.push('changed');
    state.tags[0]!.assignedTeamMembers.push('Ana');
    const fresh = createInitialState();
    expect(fresh.tags[0]!.aliases).not.toContain('changed');
    expect(fresh.tags[0]!.assignedTeamMembers).toEqual([]);
  });

  it('shares no list or record between two states', () => {
    const a = createInitialState();
    const b = createInitialState();
    a.notes.push({} as never);
    a.messages.threads.push({});
    a.collapsedTagSectionIds.push('sound');
    expect(b.notes).toEqual([]);
    expect(b.messages.threads).toEqual([]);
    expect(b.collapsedTagSectionIds).toEqual([]);
  });
});

describe('currentEventDateLabel', () => {
  it('writes the numeric day, the month name and the year', () => {
    const label = currentEventDateLabel(new Date(2026, 2, 7));
    expect(label).toMatch(/7/);
    expect(label).toMatch(/2026/);
    expect(label).toMatch(new Intl.DateTimeFormat(undefined, { month: 'long' }).format(new Date(2026, 2, 7)));
  });
});
