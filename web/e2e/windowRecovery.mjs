// The program's window when the process that runs its page dies (WebKitGTK runs each page in a web process
// of its own, a child of the program): the window says why on the console and loads the page again, so it
// never stays blank; a page whose process dies again and again soon after loading is not reloaded without
// end, and the window says so instead. The run kills the web process from outside on a private X display (Xvfb) and reads the
// program's log, where the window names each page it has loaded. Exits 0 on success, 1 on a fault, 77 when
// the program or Xvfb is missing.
import { existsSync } from 'node:fs';
import { startDisplay, xvfbPath } from './display.mjs';
import { webProcesses } from '../bench/processes.mjs';
import { freePort, hangGuardMs, programPath, skip, waitFor } from './program.mjs';
import { endWindowRun, startWindowProgram, windowRunFailed, windowScratch } from './windowProgram.mjs';

// Reloads the window makes in a row for a page whose process died within a minute of loading, before it gives
// up; each kill below follows the page's load at once.
const reloadsBeforeGivingUp = 3;

async function main() {
  if (!existsSync(programPath)) skip(`${programPath} is not built yet`);
  if (!existsSync(xvfbPath)) skip(`${xvfbPath} is missing (apt-get install xvfb)`);
  const { work, simDir } = windowScratch('orx-window-recovery-');

  let display;
  let run;
  try {
    display = await startDisplay();
    const port = await freePort();
    const page = `http://127.0.0.1:${port}/`;
    run = startWindowProgram(display, { port, work, simDir });
    const program = run.child;
    const exited = new Promise((resolve) => program.on('exit', (code, signal) => resolve(signal ?? code)));
    const running = () => {
      if (program.exitCode !== null || program.signalCode !== null) throw new Error('the program ended');
    };
    const loads = () => run.output.split('\n').filter((line) => line === `[window] loaded ${page}`).length;
    const crashes = () =>
      run.output.split('\n').filter((line) => line.startsWith("[window] the page's web process crashed"));

    await waitFor('the page loaded in the window', () => (running(), loads() === 1));
    for (let kill = 1; kill <= reloadsBeforeGivingUp + 1; kill += 1) {
      const [victim] = await waitFor('the web process of the page', () => (running(), webProcesses(program.pid)));
      process.kill(victim, 'SIGKILL');
      const said = await waitFor(`the window to name web process end ${kill}`, () => {
        running();
        return crashes().length === kill && crashes()[kill - 1];
      });
      console.log(`# web process ${victim} killed: ${said}`);
      if (kill <= reloadsBeforeGivingUp) {
        if (!/reloading the page$/.test(said)) throw new Error(`after kill ${kill} the window said: ${said}`);
        await waitFor(`the page loaded again after kill ${kill}`, () => (running(), loads() === kill + 1));
        const [successor] = await waitFor('a new web process', () => (running(), webProcesses(program.pid)));
        if (successor === victim) throw new Error('the web process killed is still there');
      } else if (!/not reloaded again/.test(said)) {
        throw new Error(`after ${kill} ends in a row the window said: ${said}`);
      }
    }
    program.kill('SIGTERM');
    const exit = await Promise.race([
      exited,
      new Promise((resolve) => setTimeout(() => resolve('still running'), hangGuardMs)),
    ]);
    if (exit !== 0) throw new Error(`the program ended with ${exit}`);
    // The window gave up on the last end: the page was not loaded once more.
    if (loads() !== reloadsBeforeGivingUp + 1)
      throw new Error(`the page was loaded ${loads()} times, ${reloadsBeforeGivingUp + 1} expected`);
    console.log(`PASS: the window reloaded its page ${reloadsBeforeGivingUp} times, then said it stopped`);
  } catch (error) {
    windowRunFailed(error, run);
  } finally {
    endWindowRun({ run, display, work });
  }
}

await main();
