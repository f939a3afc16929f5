// The one mutable state object of the notebook window and its defaults. Controllers
// change it in place and then persist and render themselves; nothing observes it.
import { defaultTagCatalogCopy, desktopReleaseConfig, type TagRecord } from './config';
import type { CloudSession } from './api';
import type { NoteRecord } from './notes';
import { capabilitiesForRole, type MemberRecord } from './permissions';

/** One member of the team roster. */
export interface TeamMember {
  id: string;
  displayName?: string;
  email?: string;
  memberCategory?: string;
  role?: string;
  status?: string;
  [field: string]: unknown;
}

/** One note lock held on the service, as the lock list reports it. */
export interface NoteLock {
  noteId: string;
  field?: string;
  deviceId?: string;
  deviceLabel?: string;
  expiresAt?: string;
}

export type CompletionView = 'todo' | 'completed';
export type SortMode = 'submitter' | 'tag' | 'scene' | 'page' | 'number';

export interface TeamMemberCapacity {
  activeMembers: number;
  atLimit: boolean;
  maxMembers: number | null;
  remainingMembers: number | null;
}

export interface AppUpdateState {
  availableVersion: string;
  cachedUpdate: unknown;
  checkedAt: string;
  contentLength: number;
  detail: string;
  dialogOpen: boolean;
  downloadedBytes: number;
  error: string;
  /** "check", "install" or "". */
  errorPhase: string;
  fallbackDownloadUrl: string;
  installBlockedReason: string;
  minimumSupportedVersion: string;
  notes: string;
  progress: number;
  required: boolean;
  status: string;
  update: unknown;
}

export interface MessagesState {
  actionError: string;
  busy: boolean;
  channelComposeBusy: boolean;
  channelComposeError: string;
  channelComposeMutationId: string;
  channelComposeTitle: string;
  channelRenameBusy: boolean;
  channelRenameEditing: boolean;
  channelRenameTitle: string;
  channelSelectedParticipantIds: string[];
  channelsEnabled: boolean;
  composeBusy: boolean;
  composeError: string;
  composeMessage: string;
  composeMode: string;
  composeMutationId: string;
  cursor: unknown;
  deleteBusyThreadId: string;
  detailBusy: boolean;
  dialogOpen: boolean;
  enabled: boolean;
  error: string;
  hideResolvedThreads: boolean;
  participantCandidates: unknown[];
  participantCandidatesBusy: boolean;
  participantEditorOpen: boolean;
  participantUpdateBusyId: string;
  readBusyThreadId: string;
  replyBusy: boolean;
  replyMessage: string;
  replyMutationId: string;
  selectedNoteIds: string[];
  selectedParticipantIds: string[];
  selectedThread: unknown;
  selectedThreadId: string;
  statusBusy: boolean;
  threadParticipantCandidates: unknown[];
  threadParticipantCandidatesBusy: boolean;
  threads: unknown[];
}

/** One delete in the outbox's pending list (the sync folder builds and sends them). */
export interface PendingNoteDelete {
  noteId: string;
  baseVersion: number | null;
  clientDeletedAt: string;
  idempotencyKey?: string;
  clientUpdatedAt?: string;
}

export interface AppState {
  // Notebook content
  tags: TagRecord[];
  notes: NoteRecord[];
  deletedTagIds: string[];
  deletedClipIds: string[];
  eventName: string;
  eventDate: string;

  // Session, team and permissions
  cloudSession: CloudSession | null;
  currentMember: MemberRecord | null;
  capabilities: Record<string, boolean>;
  sessionExpired: boolean;
  sessionExpiredAt: string;
  teamMembers: TeamMember[];
  teamMemberCapacity: TeamMemberCapacity;
  teamMemberEmailEditId: string;
  teamMembersStatus: string;
  teamUsageLoadedAt: string;
  teamUsageStatus: string;
  teamMemberPendingIds: string[];
  teamMemberRowStatuses: Record<string, unknown>;
  teamMembersBusy: boolean;
  teamUsageBusy: boolean;
  teamUsageRange: unknown;
  teamUsageReport: unknown;
  lastTeamInvite: unknown;
  teamDialogOpen: boolean;

  // Sync, locks and clips
  lastSharedNoteSyncAt: string;
  lastTeamTagSyncAt: string;
  teamTagCatalogReady: boolean;
  noteLocks: NoteLock[];
  ownedNoteLock: NoteLock | null;
  pendingNoteLockId: string | null;
  /** A delete waiting for the service: its mutation, or a bare note id from an older save. */
  pendingNoteDeleteIds: Array<string | PendingNoteDelete>;
  pendingNotePushIds: string[];
  localOutboxWarning: string;
  syncActivity: string;
  syncLastError: string;
  syncPermissionError: string;
  syncLastSuccessAt: string;
  notePushBusy: boolean;
  syncBusy: boolean;
  syncPollTimer: ReturnType<typeof setTimeout> | null;
  availableClipIds: string[];
  latestServerClips: unknown[];
  clipPollFailureCount: number;
  clipPollLastError: string;
  clipPollWarning: string;
  localProjectFolder: unknown;
  localSnapshotSaved: boolean | null;
  cloudStatus: string;

  // View
  selectedNoteId: string | null;
  noteTagPickerOpen: boolean;
  completionView: CompletionView;
  sortMode: SortMode;
  collapsedTagSectionIds: string[];
  railCollapsed: boolean;
  sidePanelTab: string;
  tagDialogOpen: boolean;
  editingTagId: string | null;
  editingTagMemberNames: string[];
  tagEditorDrafts: unknown[];
  lastAutoAddedText: string;

  // Recording
  mediaRecorder: unknown;
  mediaStream: unknown;
  speech: unknown;
  audioChunks: unknown[];
  speechFinal: string;
  speechInterim: string;
  nativeRecorderError: string;
  recordingStartedAt: number | null;
  nativeRecorderAvailable: boolean;
  nativeRecorderReady: boolean;
  audioFinalizingCount: number;

  // Messages and updates
  messageSoundsMuted: boolean;
  appUpdate: AppUpdateState;
  messages: MessagesState;

  // Fields that controllers add later; absent until then.
  tagUndo?: unknown;
  tagSaveFeedback?: unknown;
  tagCreatingId?: unknown;
  tagCreateSaving?: unknown;
  /** Why the tag form refused the last input (a name or an assigned name), until the next input. */
  tagFormMessage?: string;
  teamTagCatalogNeedsForceReload?: unknown;
  // Set only on the derived copy the renderer draws one tag section with.
  completionTagId?: string | null;
}

// Follows the platform's locale-aware formatter, so the exact text is the system's.
// Building a locale-aware formatter is far dearer than using one, and the label is
// made several times while the page starts; the default locale stays for the page's life.
let eventDateFormat: Intl.DateTimeFormat | null = null;

export function currentEventDateLabel(date: Date = new Date()): string {
  eventDateFormat ??= new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'long', year: 'numeric' });
  return eventDateFormat.format(date);
}

/** The messages workspace as it starts, and as it is again after a reset. */
export function initialMessagesState(): MessagesState {
  return {
    actionError: '',
    busy: false,
    channelComposeBusy: false,
    channelComposeError: '',
    channelComposeMutationId: '',
    channelComposeTitle: '',
    channelRenameBusy: false,
    channelRenameEditing: false,
    channelRenameTitle: '',
    channelSelectedParticipantIds: [],
    channelsEnabled: false,
    composeBusy: false,
    composeError: '',
    composeMessage: '',
    composeMode: 'browse',
    composeMutationId: '',
    cursor: null,
    deleteBusyThreadId: '',
    detailBusy: false,
    dialogOpen: false,
    enabled: false,
    error: '',
    hideResolvedThreads: false,
    participantCandidates: [],
    participantCandidatesBusy: false,
    participantEditorOpen: false,
    participantUpdateBusyId: '',
    readBusyThreadId: '',
    replyBusy: false,
    replyMessage: '',
    replyMutationId: '',
    selectedNoteIds: [],
    selectedParticipantIds: [],
    selectedThread: null,
    selectedThreadId: '',
    statusBusy: false,
    threadParticipantCandidates: [],
    threadParticipantCandidatesBusy: false,
    threads: [],
  };
}

function initialAppUpdateState(): AppUpdateState {
  return {
    availableVersion: '',
    cachedUpdate: null,
    checkedAt: '',
    contentLength: 0,
    detail: '',
    dialogOpen: false,
    downloadedBytes: 0,
    error: '',
    errorPhase: '',
    fallbackDownloadUrl: desktopReleaseConfig.latestDownloadUrl,
    installBlockedReason: '',
    minimumSupportedVersion: '',
    notes: '',
    progress: 0,
    required: false,
    status: 'idle',
    update: null,
  };
}

export function createInitialState(): AppState {
  return {
    tags: defaultTagCatalogCopy(),
    notes: [],
    deletedTagIds: [],
    deletedClipIds: [],
    eventName: 'Untitled Project',
    eventDate: currentEventDateLabel(),

    cloudSession: null,
    currentMember: null,
    capabilities: capabilitiesForRole('viewer'),
    sessionExpired: false,
    sessionExpiredAt: '',
    teamMembers: [],
    teamMemberCapacity: { activeMembers: 0, atLimit: false, maxMembers: null, remainingMembers: null },
    teamMemberEmailEditId: '',
    teamMembersStatus: '',
    teamUsageLoadedAt: '',
    teamUsageStatus: '',
    teamMemberPendingIds: [],
    teamMemberRowStatuses: {},
    teamMembersBusy: false,
    teamUsageBusy: false,
    teamUsageRange: null,
    teamUsageReport: null,
    lastTeamInvite: null,
    teamDialogOpen: false,

    lastSharedNoteSyncAt: '',
    lastTeamTagSyncAt: '',
    teamTagCatalogReady: false,
    noteLocks: [],
    ownedNoteLock: null,
    pendingNoteLockId: null,
    pendingNoteDeleteIds: [],
    pendingNotePushIds: [],
    localOutboxWarning: '',
    syncActivity: '',
    syncLastError: '',
    syncPermissionError: '',
    syncLastSuccessAt: '',
    notePushBusy: false,
    syncBusy: false,
    syncPollTimer: null,
    availableClipIds: [],
    latestServerClips: [],
    clipPollFailureCount: 0,
    clipPollLastError: '',
    clipPollWarning: '',
    localProjectFolder: null,
    localSnapshotSaved: null,
    cloudStatus: 'Ready',

    selectedNoteId: null,
    noteTagPickerOpen: false,
    completionView: 'todo',
    sortMode: 'tag',
    collapsedTagSectionIds: [],
    railCollapsed: false,
    sidePanelTab: 'notes',
    tagDialogOpen: false,
    editingTagId: null,
    editingTagMemberNames: [],
    tagEditorDrafts: [],
    lastAutoAddedText: '',

    mediaRecorder: null,
    mediaStream: null,
    speech: null,
    audioChunks: [],
    speechFinal: '',
    speechInterim: '',
    nativeRecorderError: '',
    recordingStartedAt: null,
    nativeRecorderAvailable: false,
    nativeRecorderReady: false,
    audioFinalizingCount: 0,

    messageSoundsMuted: false,
    appUpdate: initialAppUpdateState(),
    messages: initialMessagesState(),
  };
}
