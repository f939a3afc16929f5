// Desktop updates: the controller behind the Updates button and dialog, and what it
// keeps in local storage.
export * from './appUpdates';
export * from './updateStorage';
