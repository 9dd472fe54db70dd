// The program's own window (WebKitGTK on a private Xvfb display) and its camera's live session: a second
// client (this script, over the bridge) starting its own session ends the window's, and the window's page must
// say so in place of its panes, in the title bar and in the device menu, and take the camera back with Connect.
// Then the page's web process is killed during the live view: the window reloads the page, which must show the
// live view again by itself, and the window's console says it did. Last, the page is loaded with that session
// remembered under an earlier launch's id (as a page of an earlier launch would have it) and must leave the
// running session alone, with Connect offered. The page is driven from inside by the
// script the program runs when ORX_WINDOW_TEST_DIR is set. Exits 0 on success, 1 on a fault, 77 when the
// program or Xvfb is missing.
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { webProcesses } from '../bench/processes.mjs';
import { startDisplay, xvfbPath } from './display.mjs';
import { freePort, hangGuardMs, programPath, skip, waitFor, webDir } from './program.mjs';
import {
  endWindowRun,
  pageUntil,
  startWindowProgram,
  windowCamera,
  windowRunFailed,
  windowScratch,
} from './windowProgram.mjs';

const artifacts = join(webDir, 'e2e', 'artifacts', 'window-session');
const shown = `ORX…${windowCamera.slice(-8)}`;

/**
 * Runs in the page (an async function body with `stage` and `origin`); answers JSON text. Once the first stage
 * has drawn depth it exports the diagnostics bundle to `drawnMark`: the script starts the second client only
 * then, so the page's own first picture never races the takeover on a busy machine.
 */
const driver = (drawnMark) => `${pageUntil()}
const q = (selector) => document.querySelector(selector);
const depthDrawn = () => q('[data-testid="preview-card"][data-view="pseudoColor"] canvas[data-drawn="true"]');
const report = { stage };
try {
  await until('the shell', () => q('[data-testid="corvel-shell"]') && !q('[data-testid="loading-overlay"]'));
  if (stage === 0) {
    q('[data-testid="device-menu"]').click();
    (await until('the camera in the list', () => q('button[aria-label^="Connect: Dravolune Q218 ${shown}"]'))).click();
    await until('the camera connected', () => q('button[aria-label^="Connected: Dravolune Q218 ${shown}"]'));
    q('[data-testid="device-menu"]').click();
    (await until('the depth view switch', () => q('[data-testid="toggle-pseudoColor"]'))).click();
    await until('a depth frame drawn', depthDrawn);
    await fetch(origin + '/ipc/export_diagnostics', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ request: { path: ${JSON.stringify(drawnMark)} } }),
    });
    // The second client starts once this page has drawn for a while; the notice's time is taken as it appears.
    report.lostAt = await new Promise((resolve, reject) => {
      const seen = () => q('[data-testid="session-lost"]');
      if (seen()) return resolve(Date.now());
      const timer = setTimeout(() => reject(new Error('no lost session shown')), 120000);
      const watch = new MutationObserver(() => {
        if (!seen()) return;
        watch.disconnect();
        clearTimeout(timer);
        resolve(Date.now());
      });
      watch.observe(document.body, { childList: true, subtree: true });
    });
    report.lost = {
      loss: q('[data-testid="session-lost"]').dataset.loss,
      pane: q('[data-testid="session-lost"]').textContent,
      header: q('[data-testid="device-menu"]').textContent,
      dot: q('[data-testid="device-menu-dot"]').dataset.status,
      panes: document.querySelectorAll('[data-testid="preview-card"]').length,
    };
    q('[data-testid="device-menu"]').click();
    await until('the menu', () => q('[data-testid="device-flyout"]'));
    report.lost.menu = q('[data-testid="connection-status"]').textContent;
    report.lost.offered = Boolean(q('button[aria-label^="Connect: Dravolune Q218 ${shown}"]'));
    q('[data-testid="device-menu"]').click();
    [...q('[data-testid="capture-controls"]').querySelectorAll('button')]
      .find((b) => b.getAttribute('aria-label') === 'Start recording')
      .click();
    report.lost.capture = (await until('the capture to say why', () => q('[data-testid="capture-unavailable"]'))).textContent;
    q('[data-testid="session-lost-connect"]').click();
    await until('the depth frame drawn again', depthDrawn);
    report.dot = q('[data-testid="device-menu-dot"]').dataset.status;
    // The window stays: the next stage runs in the page the window loads after its web process is killed.
    report.stay = true;
  } else if (stage === 1) {
    // Nothing is pressed here: the reloaded page must bring the live view back by itself.
    await until('the depth frame drawn after the reload', depthDrawn);
    await until('the page to say it took its live view back', () => document.documentElement.dataset.liveView);
    report.liveView = document.documentElement.dataset.liveView;
    report.session = document.documentElement.dataset.liveViewSession ?? null;
    report.dot = q('[data-testid="device-menu-dot"]').dataset.status;
    report.drawnAt = Date.now();
    // Whether the page's claim on its session was a real one (Web Locks) or granted for want of them.
    report.webLocks = Boolean(navigator.locks);
    // What a page of an earlier launch would remember: this very session id, under another launch's id. The
    // session keeps running in the program (a reload does not stop it), as another client's session 1 would.
    const key = 'velnor.stereo-depth-corvel.live-session';
    const memory = JSON.parse(sessionStorage.getItem(key));
    const earlier = (memory.launch ?? '').startsWith('0') ? '1'.repeat(32) : '0'.repeat(32);
    report.remembered = { ...memory, launch: earlier };
    sessionStorage.setItem(key, JSON.stringify(report.remembered));
    setTimeout(() => location.reload(), 0);
    report.stay = true;
  } else {
    await until('the page to decide about the live view it remembers', () => document.documentElement.dataset.liveView);
    report.liveView = document.documentElement.dataset.liveView;
    report.dot = q('[data-testid="device-menu-dot"]').dataset.status;
    report.panes = document.querySelectorAll('[data-testid="preview-card"]').length;
    report.remembered = sessionStorage.getItem('velnor.stereo-depth-corvel.live-session');
    q('[data-testid="device-menu"]').click();
    await until('the menu', () => q('[data-testid="device-flyout"]'));
    report.offered = Boolean(q('button[aria-label^="Connect: Dravolune Q218 ${shown}"]'));
  }
} catch (error) {
  report.error = String(error) + (error && error.stack ? ' @ ' + error.stack : '');
}
return JSON.stringify(report);
`;

/** The program's bridge with `token`: the second client. */
function bridge(port, token) {
  return async (name, args = {}) => {
    const reply = await fetch(`http://127.0.0.1:${port}/ipc/${name}`, {
      method: 'POST',
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify(args),
    });
    return { status: reply.status, body: await reply.json().catch(() => null) };
  };
}

async function main() {
  if (!existsSync(programPath)) skip(`${programPath} is not built yet`);
  if (!existsSync(xvfbPath)) skip(`${xvfbPath} is missing (apt-get install xvfb)`);
  mkdirSync(artifacts, { recursive: true });
  const { work, simDir } = windowScratch('orx-window-session-');
  const testDir = join(work, 'window-test');
  mkdirSync(testDir);
  const drawnMark = join(testDir, 'drawn.json');
  writeFileSync(join(testDir, 'driver.js'), driver(drawnMark));
  const reportPath = join(testDir, 'report.jsonl');
  const stages = () =>
    existsSync(reportPath)
      ? readFileSync(reportPath, 'utf8')
          .trim()
          .split('\n')
          .filter(Boolean)
          .map((line) => JSON.parse(line))
      : [];

  let display;
  let run;
  try {
    display = await startDisplay();
    const port = await freePort();
    run = startWindowProgram(display, { port, work, simDir, env: { ORX_WINDOW_TEST_DIR: testDir } });
    const program = run.child;
    const exited = new Promise((resolve) => program.on('exit', (code, signal) => resolve(signal ?? code)));
    const running = () => {
      if (program.exitCode !== null || program.signalCode !== null) throw new Error('the program ended');
    };
    const lines = () => run.output.split('\n');
    // The program creates its token file empty before it serves and writes the token once it does.
    const tokenFile = join(work, 'token');
    const token = await waitFor(
      'the token',
      () => (running(), existsSync(tokenFile) && readFileSync(tokenFile, 'utf8').trim()),
    );
    const call = bridge(port, token);

    // The window's page runs the first session; once it has been handed a good many depth frames it shows them.
    await waitFor('the window page to draw depth', () => (running(), existsSync(drawnMark)));
    const request = await waitFor('the window streaming depth', async () => {
      running();
      const stats = await call('get_live_session_statistics', { sessionId: '1' });
      return stats.status === 200 && Number(stats.body.streamFrames) >= 30 && stats.body;
    });
    const boot = (await call('get_corvel_bootstrap')).body;
    const profile = (streamId) => boot.profiles.find((p) => p.streamId === streamId && p.previewSupport.supported);
    const sentAt = Date.now();
    const started = await call('start_live_session', {
      request: {
        serial: windowCamera,
        primaryStreamId: 1,
        primaryProfileIndex: profile(1).profileIndex,
        leftProfileIndex: profile(2).profileIndex,
        rightProfileIndex: profile(3).profileIndex,
      },
    });
    if (started.status !== 200) throw new Error(`the second client's start answered ${started.status}`);
    console.log(`# the second client took the camera from the window's session ${request.sessionId}: ${started.body}`);

    // The stage's picture is saved after its answer, and the window moves to the next stage as it is: the kill
    // below waits for it, so the reloaded page runs the next stage.
    const first = await waitFor(
      'the window page to take the camera back',
      () => (running(), existsSync(join(testDir, 'stage-0.png')) && stages()[0]),
    );
    if (first.error) throw new Error(`the window's page: ${first.error}`);
    console.log(
      `# the window's page showed the lost session ${first.lostAt - sentAt} ms after the second client's start was sent`,
    );
    // A start ends the running session before it opens the camera for its own, so the page may find the camera
    // without a session (ended) or with the second's (taken over); either is named, with Connect offered.
    const { lost } = first;
    const named = { takenOver: /taken over/i, ended: /ended/i }[lost.loss];
    if (!named || !named.test(lost.pane) || !named.test(lost.header))
      throw new Error(`the loss as shown: ${JSON.stringify(lost)}`);
    if (lost.dot !== lost.loss || !named.test(lost.menu) || !lost.offered || lost.panes !== 0)
      throw new Error(`the title bar and menu as shown: ${JSON.stringify(lost)}`);
    if (!named.test(lost.capture)) throw new Error(`the capture said: ${lost.capture}`);
    if (first.dot !== 'connected') throw new Error(`after Connect the title bar shows ${first.dot}`);
    const own = await waitFor('the window to run its own session again', async () => {
      const stats = await call('get_live_session_statistics', { sessionId: '3' });
      return stats.status === 200 && Number(stats.body.streamFrames) > 0 && stats.body.sessionId;
    });

    const [victim] = await waitFor('the web process of the page', () => (running(), webProcesses(program.pid)));
    process.kill(victim, 'SIGKILL');
    const killedAt = Date.now();
    await waitFor('the window to reload the page', () =>
      lines().some((line) => /^\[window\] the page's web process crashed; reloading the page$/.test(line)),
    );
    const tookBack = `[window] the reloaded page has taken its live view back (live session ${own})`;
    await waitFor('the window to say the page took its live view back', () => (running(), lines().includes(tookBack)));
    const tookBackAt = Date.now();
    // The window closes after this last stage, so the program's end is no failure once the answer is there.
    const second = await waitFor('the reloaded page to answer', () => {
      const answer = existsSync(join(testDir, 'stage-1.png')) && stages()[1];
      if (!answer) running();
      return answer;
    });
    if (second.error) throw new Error(`the reloaded page: ${second.error}`);
    if (second.liveView !== 'resumed' || second.session !== own || second.dot !== 'connected')
      throw new Error(`the reloaded page shows ${JSON.stringify(second)}`);
    console.log(
      `# after kill -9 of the web process: the window said so after ${tookBackAt - killedAt} ms, ` +
        `the page drew depth ${second.drawnAt - killedAt} ms after the kill`,
    );
    console.log(`# the window's page claims its session with Web Locks: ${second.webLocks ? 'yes' : 'no'}`);
    // The same session still runs; a page that remembers it under an earlier launch must not show it.
    const third = await waitFor('the page loaded with an earlier launch remembered to answer', () => {
      const answer = existsSync(join(testDir, 'stage-2.png')) && stages()[2];
      if (!answer) running();
      return answer;
    });
    if (third.error) throw new Error(`the page of an earlier launch: ${third.error}`);
    if (
      third.liveView !== 'none' ||
      third.dot === 'connected' ||
      third.panes !== 0 ||
      third.remembered !== null ||
      !third.offered
    )
      throw new Error(`the page of an earlier launch took session ${own} as its own: ${JSON.stringify(third)}`);
    if ((await call('get_live_session_statistics', { sessionId: own })).status !== 200)
      throw new Error(`session ${own} no longer runs`);
    let guard;
    const exit = await Promise.race([
      exited,
      new Promise((resolve) => (guard = setTimeout(() => resolve('still running'), hangGuardMs))),
    ]);
    clearTimeout(guard);
    if (exit !== 0) throw new Error(`the program ended with ${exit}`);
    // Copied once the window has closed: the last picture may still be being written until then.
    copyFileSync(join(testDir, 'stage-0.png'), join(artifacts, '01-taken-back.png'));
    copyFileSync(join(testDir, 'stage-1.png'), join(artifacts, '02-after-reload.png'));
    copyFileSync(join(testDir, 'stage-2.png'), join(artifacts, '03-earlier-launch-memory.png'));
    console.log(
      'PASS: the window showed its lost session, took it back, kept its live view over a reload, and left a ' +
        'session alone that its memory names under an earlier launch',
    );
  } catch (error) {
    windowRunFailed(error, run);
  } finally {
    endWindowRun({ run, display, work });
  }
}

await main();
