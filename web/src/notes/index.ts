// The note model and what hangs off it: completion, days, tag catalog, AI tagging and
// processing status. Pure: no document, network or host.
export * from './aiTagMerge';
export * from './aiTaggingApplicator';
export * from './noteCompletion';
export * from './noteDays';
export * from './noteModel';
export * from './processingStatus';
export * from './tagCatalog';
export * from './tagEditorDraft';
export * from './transcriptCorrections';
