// Everything on this machine: the host bridge, local storage, the saved-state record and
// the team's project folder. The only folder that talks to the host.
export * from './localProjectController';
export * from './localStore';
export * from './native';
export * from './persistence';
