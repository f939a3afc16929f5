// The front end's build number: sent as the client version with every service call
// and shown beside "Installed build" in the update dialog. The bundler fixes it from
// the release version.
export const DESKTOP_BUILD_VERSION: string =
  typeof __VM_BUILD_VERSION__ === 'string' && __VM_BUILD_VERSION__ ? __VM_BUILD_VERSION__ : '0.3.199';
