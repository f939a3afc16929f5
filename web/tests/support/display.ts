// A virtual display of a desktop's own. Two notebooks on one display would share one
// keyboard focus, and the one without it is in the background, where the notebook
// rightly stops polling; two people on two machines each have their own window in
// front, which a display per desktop gives.
import { spawn, type ChildProcess } from 'node:child_process';

export interface PrivateDisplay {
  /** The DISPLAY value, ":N". */
  display: string;
  stop(): Promise<void>;
}

export async function startPrivateDisplay(): Promise<PrivateDisplay> {
  // Xvfb picks a free display number and writes it to the descriptor it is given.
  const child: ChildProcess = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const number = await new Promise<string>((done, fail) => {
    let seen = '';
    let errors = '';
    child.stdio[3]!.on('data', (chunk: Buffer) => {
      seen += chunk.toString();
      if (seen.includes('\n')) done(seen.trim());
    });
    child.stderr!.on('data', (chunk: Buffer) => void (errors += chunk.toString()));
    child.once('error', fail);
    child.once('exit', (code) => fail(new Error(`Xvfb exited with ${code}: ${errors.slice(-300)}`)));
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((done) => child.once('exit', done));
    child.kill('SIGTERM');
    await exited;
  };
  process.once('exit', () => child.kill('SIGKILL'));
  return { display: `:${number}`, stop };
}
