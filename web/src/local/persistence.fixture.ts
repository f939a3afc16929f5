// A notebook state with nothing in it, as the saved-state tests start from.
import { defaultTagCatalogCopy } from '../config';
import type { PersistableState } from './persistence';

export function freshPersistableState(): PersistableState {
  return {
    tags: defaultTagCatalogCopy(),
    notes: [],
    deletedTagIds: [],
    deletedClipIds: [],
    eventName: 'Untitled Project',
    eventDate: 'today',
    cloudSession: null,
    currentMember: null,
    capabilities: {},
    lastSharedNoteSyncAt: '',
    lastTeamTagSyncAt: '',
    pendingNoteDeleteIds: [],
    pendingNotePushIds: [],
    localSnapshotSaved: null,
    completionView: 'todo',
    sortMode: 'tag',
    collapsedTagSectionIds: [],
    tagEditorDrafts: [],
    messageSoundsMuted: false,
    messages: { hideResolvedThreads: false },
  };
}
