// Renderers of the paper, the rows, the panels and the print packet.
export * from './noteGroups';
export * from './noteRows';
export * from './paperBlockMemo';
export * from './paperFocus';
export * from './paperPatch';
export * from './paperRunDeferral';
export * from './paperSurface';
export * from './paperViews';
export * from './printPacket';
export * from './renderer';
export * from './sceneGrouping';
export * from './selectedNotePanel';
export * from './sidePanel';
export * from './tagDialog';
export * from './teamDialog';
export * from './updateDialog';
export * from './statusPanel';
