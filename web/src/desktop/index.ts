// The notebook as a desktop application: whether it is the one in use, what it
// stops and restarts on the way to the background and back, and the dialog behind
// the application menu's "Third-Party Notices..." item.
export * from './activity';
export * from './lifecycle';
export * from './notices';
