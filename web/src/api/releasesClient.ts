// Where a desktop build can be downloaded when it cannot update itself in place.
import { desktopReleaseConfig } from '../config';

export function latestDesktopReleaseDownloadUrl(): string {
  return desktopReleaseConfig.latestDownloadUrl;
}
