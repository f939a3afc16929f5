// A whole signed-in session for tests that care about one or two of its fields.
import type { CloudSession } from './api';
import { capabilitiesForRole } from './permissions';

export function cloudSessionFixture(fields: Partial<CloudSession> = {}): CloudSession {
  return {
    apiBaseUrl: 'http://127.0.0.1:8787',
    sessionToken: 'session-token',
    deviceId: 'device-1',
    team: { id: 'team', name: 'Hamlet', projectTitle: 'Hamlet' },
    member: { id: 'member-1', displayName: 'Ada', role: 'owner' },
    capabilities: capabilitiesForRole('owner'),
    ...fields,
  };
}
