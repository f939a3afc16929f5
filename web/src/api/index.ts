// The one door to the team service: every other module imports service calls and
// their errors from here.
export {
  PermissionSyncError,
  NoteSyncConflictError,
  SESSION_EXPIRED_MESSAGE,
  SessionExpiredError,
  isSessionExpiredError,
  isRetryableHttpStatus,
  retryAfterDelayMs,
  desktopClipFileName,
  fetchWithNetworkRetry,
  DESKTOP_AUTH_HEADER_NAMES,
  type RetryReport,
  type ServiceSession,
} from './shared';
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
} from './authClient';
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
} from './notesClient';
export {
  DESKTOP_AUDIO_UPLOAD_HEADER_NAMES,
  deleteAudioClip,
  downloadClipAudio,
  fetchTeamClips,
  uploadAudioClip,
  type AudioUpload,
} from './clipsClient';
export { deleteTeamTag, fetchTeamTags, saveTeamTag } from './tagsClient';
export {
  createTeamInvite,
  createTeamMember,
  deleteTeamMember,
  fetchTeamMembers,
  fetchTeamMetadata,
  fetchTeamUsage,
  updateTeamMember,
  updateTeamMetadata,
} from './teamClient';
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
} from './messagesClient';
export { latestDesktopReleaseDownloadUrl } from './releasesClient';
