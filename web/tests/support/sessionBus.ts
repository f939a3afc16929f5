// A private D-Bus session bus for a test: the desktop claims its application name on
// it (one instance per session) and nothing of the machine's own session is touched.
import { spawn, type ChildProcess } from 'node:child_process';

export interface SessionBus {
  address: string;
  stop(): void;
}

export async function startSessionBus(): Promise<SessionBus> {
  const bus: ChildProcess = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await new Promise<string>((resolve, reject) => {
    let text = '';
    bus.stdout!.on('data', (chunk) => {
      text += String(chunk);
      if (text.includes('\n')) resolve(text.split('\n')[0]!.trim());
    });
    bus.once('exit', () => reject(new Error('the session bus did not start')));
    bus.once('error', reject);
  });
  return { address, stop: () => bus.kill() };
}
