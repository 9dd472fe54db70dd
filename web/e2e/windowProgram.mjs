// The program with its own window, as the window tests start it: a scratch folder for its home with one
// simulated camera, the program on a private X display, and its end (or its failure) reported the same way.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { stopDisplay } from './display.mjs';
import { programPath } from './program.mjs';

export const windowCamera = 'ORX0000000000000001';

/**
 * The wait every page driver starts with, as text for the driver's function body (the page runs it, so it
 * cannot import): `until(what, test, ms)` polls `test` every `pollMs` until it gives a value, and throws
 * naming `what` after `ms`.
 */
export const pageUntil = (ms = 60000, pollMs = 50) => `
const until = async (what, test, ms = ${ms}) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, ${pollMs}));
  }
};`;

/** A scratch folder (home, downloads) with the simulated camera's folder holding `windowCamera`. */
export function windowScratch(prefix) {
  const work = mkdtempSync(join(tmpdir(), prefix));
  const simDir = join(work, 'sim');
  mkdirSync(simDir);
  mkdirSync(join(work, 'Downloads'));
  writeFileSync(join(simDir, `${windowCamera}.toml`), '');
  return { work, simDir };
}

/**
 * Starts the program (or another build of it) with its window on `display`; its console, both streams,
 * collects in `run.output`.
 */
export function startWindowProgram(display, { port, work, simDir, env = {}, program = programPath }) {
  const child = spawn(program, ['--port', String(port), '--token-file', join(work, 'token')], {
    env: {
      ...process.env,
      DISPLAY: display.display,
      ORX_SIM_DIR: simDir,
      HOME: work,
      XDG_DOWNLOAD_DIR: join(work, 'Downloads'),
      XDG_RUNTIME_DIR: work,
      // No session bus here: WebKitGTK's accessibility bridge would wait for one.
      NO_AT_BRIDGE: '1',
      ...env,
    },
    cwd: work,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, output: '' };
  child.stdout.on('data', (chunk) => (run.output += chunk));
  child.stderr.on('data', (chunk) => (run.output += chunk));
  return run;
}

/** Reports a failed run with the end of the program's console. */
export function windowRunFailed(error, run) {
  console.error(`FAIL: ${error instanceof Error ? error.stack : error}`);
  console.error(`--- program output ---\n${(run?.output ?? '').slice(-4000)}`);
  process.exitCode = 1;
}

/** Ends what a run started, whatever became of it: the program, the display and the scratch folder. */
export function endWindowRun({ run, display, work }) {
  const child = run?.child;
  if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  if (display) stopDisplay(display);
  rmSync(work, { recursive: true, force: true });
}
