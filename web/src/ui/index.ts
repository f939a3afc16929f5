// Dialogs and the controllers behind the notebook's toolbar, view modes, note actions and printing.
export * from './confirmDialog';
export * from './departmentCompletionDialog';
export * from './noteActionsController';
export * from './noteEditorController';
export * from './printExportController';
export * from './selectedNoteIdleRelease';
export * from './tagController';
export * from './tagDrafts';
export * from './viewController';
