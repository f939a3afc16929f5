// The front end's build number: sent as the client version with every service call
// and shown beside "Installed build" in the update dialog. Inside the desktop it is
// the program's version (the one the updater compares); the bundler's, fixed from the
// release version, serves the plain browser.
import { hostBuildVersion } from './local';

const BUNDLED_VERSION: string =
  typeof __VM_BUILD_VERSION__ === 'string' && __VM_BUILD_VERSION__ ? __VM_BUILD_VERSION__ : '0.3.199';

export const DESKTOP_BUILD_VERSION: string = hostBuildVersion() || BUNDLED_VERSION;
