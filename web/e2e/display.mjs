// A private X display for the runs of the program's window and of WebKitGTK: Xvfb on a display number it
// picks itself, so parallel runs never meet.
import { spawn } from 'node:child_process';

export const xvfbPath = process.env.ORX_XVFB ?? '/usr/bin/Xvfb';

/** Starts Xvfb; answers the display name (":N") and the process. */
export function startDisplay() {
  return new Promise((resolve, reject) => {
    const server = spawn(xvfbPath, ['-displayfd', '3', '-screen', '0', '1440x900x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let errors = '';
    server.stderr.on('data', (chunk) => (errors += chunk));
    server.on('error', reject);
    server.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${errors.slice(-500)}`)));
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({ display: `:${text.trim()}`, server });
    });
  });
}

/** Ends a display started by startDisplay. */
export function stopDisplay(display) {
  display.server.removeAllListeners('exit');
  display.server.kill('SIGTERM');
}
