// The real desktop against the real local team service. The notebook calls the
// service at the address it was built for (the VM_SERVICE_BASE_URL build setting),
// so the service runs on that very port; when something else holds the port the
// tests say so and skip.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serviceBinary, startTeamServiceProcess, type LocalTeamService } from '../signinService';
import { buildDir, canRunDesktop, portTaken, startDesktop, type DesktopRig } from './webdriver';

function builtServiceUrl(): string {
  const cache = join(buildDir, 'CMakeCache.txt');
  const line = existsSync(cache) ? /^VM_SERVICE_BASE_URL:[A-Z]*=(.*)$/m.exec(readFileSync(cache, 'utf8')) : null;
  return line?.[1]?.trim() || 'http://127.0.0.1:8787';
}

const serviceUrl = builtServiceUrl();
const servicePort = Number(/^http:\/\/(?:127\.0\.0\.1|localhost):(\d+)$/.exec(serviceUrl)?.[1] ?? 0);
const binary = serviceBinary();

// Why the desktop cannot be run against the service here, or '' when it can.
export async function desktopServiceBlocked(): Promise<string> {
  if (!canRunDesktop) return 'no display, desktop build or WebKitWebDriver';
  if (!binary) return 'no team service build';
  if (!servicePort) return `the notebook was built for ${serviceUrl}, not a loopback port`;
  if (await portTaken(servicePort))
    return `port ${servicePort} is taken, and the notebook was built to call ${serviceUrl}; stop what holds it to run this test`;
  return '';
}

export interface DesktopAgainstService {
  service: LocalTeamService;
  // A Documents folder of the test's own, where the desktop keeps its project folders.
  documents: string;
  rig: DesktopRig;
}

/** The local team service on the port the notebook was built to call. */
export function startBuiltTeamService(team: string, owner: string, password: string): Promise<LocalTeamService> {
  return startTeamServiceProcess(binary!, team, owner, password, servicePort);
}

export async function startDesktopAgainstService(
  team: string,
  owner: string,
  password: string,
): Promise<DesktopAgainstService> {
  const service = await startTeamServiceProcess(binary!, team, owner, password, servicePort);
  const documents = mkdtempSync(join(tmpdir(), 'vm-documents-'));
  const rig = await startDesktop({ VELLUMARK_DOCUMENTS_DIR: documents });
  return { service, documents, rig };
}

export async function stopDesktopAgainstService(run: Partial<DesktopAgainstService>): Promise<void> {
  await run.rig?.stop();
  await run.service?.stop();
  if (run.documents) rmSync(run.documents, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
