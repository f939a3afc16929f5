// The one door to the team service: every other module imports service calls and
// their errors from here.
export {
  PermissionSyncError,
  NoteSyncConflictError,
  SessionExpiredError,
  isSessionExpiredError,
  isRetryableHttpStatus,
  retryAfterDelayMs,
  desktopClipFileName,
  fetchWithNetworkRetry,
  DESKTOP_AUTH_HEADER_NAMES,
  type RetryReport,
  type ServiceSession,
} from './api/shared';
export {
  ACCOUNT_REQUESTS,
  SIGN_IN_RETRY_DELAYS_MS,
  acceptTeamInvite,
  activatePasswordReset,
  activateTeamInvite,
  cloudSessionFromAnswer,
  desktopDeviceId,
  isPasswordSetupAnswer,
  loginTeam,
  requestIdentityRecovery,
  requestPasswordReset,
  saveDesktopDisplayName,
  saveDesktopTeamName,
  savedDesktopDisplayName,
  savedDesktopTeamName,
  type CloudSession,
} from './api/authClient';
export {
  acquireNoteLock,
  classifyTeamNote,
  deleteTeamNote,
  fetchAllTeamNotes,
  fetchNoteLocks,
  fetchTeamNotes,
  releaseNoteLock,
  saveTeamNote,
  sharedNotePayload,
  type LockAcquireResult,
  type NoteCursor,
  type TeamNotesPage,
} from './api/notesClient';
export {
  DESKTOP_AUDIO_UPLOAD_HEADER_NAMES,
  deleteAudioClip,
  downloadClipAudio,
  fetchTeamClips,
  uploadAudioClip,
  type AudioUpload,
} from './api/clipsClient';
export { deleteTeamTag, fetchTeamTags, saveTeamTag } from './api/tagsClient';
export {
  createTeamInvite,
  createTeamMember,
  deleteTeamMember,
  fetchTeamMembers,
  fetchTeamMetadata,
  fetchTeamUsage,
  updateTeamMember,
  updateTeamMetadata,
} from './api/teamClient';
export {
  MessagesUnavailableError,
  createMessageChannel,
  createMessageThread,
  deleteMessageThread,
  fetchMessageParticipantCandidates,
  fetchMessageThread,
  fetchMessageThreads,
  isMessagesUnavailableError,
  markMessageThreadRead,
  renameMessageChannel,
  replyToMessageThread,
  updateMessageThreadParticipant,
  updateMessageThreadStatus,
  updateMessageThreadTyping,
} from './api/messagesClient';
export { latestDesktopReleaseDownloadUrl } from './api/releasesClient';
