// Hold-to-record: the recorder controller, its input bindings, the pipeline from a clip to
// a note, the cues and the audio settings dialog.
export * from './audioSettingsController';
export * from './desktopAudioFeedbackProtection';
export * from './recordFeedbackRuntime';
export * from './recording';
export * from './recordingDuration';
export * from './recordingInputController';
export * from './recordingPipeline';
