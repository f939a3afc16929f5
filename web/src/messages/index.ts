// Message threads and channels between team members: models, polling, sounds and notices.
export * from './desktopMessageNotifications';
export * from './messageFeedback';
export * from './messagePolling';
export * from './messageSoundPolicy';
export * from './messageTypingPresence';
export * from './messageUnreadTracker';
export * from './messagesChannelModel';
export * from './messagesComposeModel';
export * from './messagesController';
export * from './messagesPollingPolicy';
export * from './messagesView';
export * from './messagesViewModel';
