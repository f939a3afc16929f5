// The real desktop against the real local team service. Each test runs its own
// service on a free loopback port and points the notebook at it with the run-time
// setting VELLUMARK_SERVICE_URL, so nothing else on the machine (a service left on
// port 8787, another test) stands in the way. A test that cannot run fails with the
// reason; none skips quietly.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serviceBinary, startTeamServiceProcess, type LocalTeamService } from '../signinService';
import { canRunDesktop, startDesktop, type DesktopRig } from './webdriver';

const binary = serviceBinary();

// Why the desktop cannot be run against the service here, or '' when it can.
export async function desktopServiceBlocked(): Promise<string> {
  if (!canRunDesktop) return 'no display, desktop build or WebKitWebDriver';
  if (!binary) return 'no team service build';
  return '';
}

/** Throws the reason when the desktop cannot run against the service here. */
export async function requireDesktopService(): Promise<void> {
  const blocked = await desktopServiceBlocked();
  if (blocked) throw new Error(`cannot run here: ${blocked}`);
}

/** The settings that point a desktop at `service`. */
export function serviceEnv(service: Pick<LocalTeamService, 'baseUrl'>): Record<string, string> {
  return { VELLUMARK_SERVICE_URL: service.baseUrl };
}

export interface DesktopAgainstService {
  service: LocalTeamService;
  // A Documents folder of the test's own, where the desktop keeps its project folders.
  documents: string;
  rig: DesktopRig;
}

/** The local team service on a free loopback port, with a new team. */
export function startLocalTeamService(team: string, owner: string, password: string): Promise<LocalTeamService> {
  return startTeamServiceProcess(binary!, team, owner, password, 0);
}

/** Kept for tests written against a fixed port: now also a free one. */
export const startBuiltTeamService = startLocalTeamService;

/**
 * A desktop with its own home, webview data and Documents folder, pointed at
 * `service`; `env` adds settings (a DISPLAY of its own, for one).
 */
export async function startDesktopFor(
  service: Pick<LocalTeamService, 'baseUrl'>,
  env: Record<string, string> = {},
  documents: string = mkdtempSync(join(tmpdir(), 'vm-documents-')),
): Promise<{ rig: DesktopRig; documents: string }> {
  const rig = await startDesktop({ VELLUMARK_DOCUMENTS_DIR: documents, ...serviceEnv(service), ...env });
  return { rig, documents };
}

export async function startDesktopAgainstService(
  team: string,
  owner: string,
  password: string,
): Promise<DesktopAgainstService> {
  await requireDesktopService();
  const service = await startLocalTeamService(team, owner, password);
  try {
    const { rig, documents } = await startDesktopFor(service);
    return { service, documents, rig };
  } catch (error) {
    await service.stop();
    throw error;
  }
}

export async function stopDesktopAgainstService(run: Partial<DesktopAgainstService>): Promise<void> {
  await run.rig?.stop();
  await run.service?.stop();
  if (run.documents) rmSync(run.documents, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
