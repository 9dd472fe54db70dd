// A page takes back only a live session it started in this launch, shown in Debian's Chromium as a person
// would meet it. A tab runs session 1; a copy of that tab (opened from it, so it copies the tab's session
// storage as the browser's Duplicate does) must leave the session to the tab that shows it. Then the program
// is restarted on the same address, another tab connects there (its session is 1 again), and the first tab,
// opened on the new launch, must show no live picture of that session until its own Connect. Exits 0 on
// success, 1 on a fault, 77 when the program is not built or carries no front end.
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import {
  ProgramRun,
  SKIP,
  chromiumPath,
  freePort,
  openBrowser,
  programPath,
  servesFrontEnd,
  skip,
  watchPage,
  webDir,
} from './program.mjs';
import {
  cameraRow,
  connectWithDepth,
  depthDrawn,
  sessionScratch,
  takeBackOutcome,
  watchStarts,
} from './sessionPages.mjs';

const artifacts = join(webDir, 'e2e', 'artifacts', 'session-restart');

/** What a page shows of the camera's live view. */
const shows = (page) =>
  page.evaluate(() => ({
    panes: document.querySelectorAll('[data-testid="preview-card"]').length,
    drawn: document.querySelectorAll('canvas[data-drawn="true"]').length,
    dot: document.querySelector('[data-testid="device-menu-dot"]')?.dataset.status ?? null,
    lost: Boolean(document.querySelector('[data-testid="session-lost"]')),
    header: document.querySelector('[data-testid="device-menu"]')?.textContent ?? '',
  }));

async function main() {
  if (!existsSync(programPath)) skip(`${programPath} is not built yet`);
  if (!existsSync(chromiumPath)) skip(`${chromiumPath} is missing`);
  mkdirSync(artifacts, { recursive: true });
  const { work, simDir } = sessionScratch('orx-web-restart-');
  const problems = [];
  // A step that sees a page take a session that is not its own says so and the run goes on, so one run shows
  // every case that fails.
  const faults = [];
  const runs = [];
  let context;
  const step = async (name, body) => {
    await body();
    console.log(`ok - ${name}`);
  };
  const shot = (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`) });
  try {
    const port = await freePort();
    const earlier = await new ProgramRun({ port, simDir, work, index: 1 }).ready();
    runs.push(earlier);
    if (!(await servesFrontEnd(earlier))) {
      console.log('SKIP: the program embeds a placeholder page, not the built front end');
      process.exitCode = SKIP;
      return;
    }
    const opened = await openBrowser(chromium, join(work, 'profile'), problems);
    context = opened.context;
    const first = opened.page;
    // No page of this run is refused: a stale cookie after the restart would show here.
    context.on('response', (response) => {
      if (response.request().resourceType() === 'document' && response.status() >= 400)
        problems.push(`${response.url()} answered ${response.status()}`);
    });
    // What each page of the browser found remembered when it loaded, before it decided anything.
    await context.addInitScript(() => {
      window.__rememberedAtLoad = sessionStorage.getItem('velnor.stereo-depth-corvel.live-session');
    });
    const firstStarts = watchStarts(first);

    await step('a tab shows session 1 of the first launch', async () => {
      await first.goto(earlier.url.href);
      await connectWithDepth(first);
      if (firstStarts.join() !== '1') throw new Error(`the tab started sessions ${firstStarts}`);
      await shot(first, '01-first-launch');
    });

    await step('a copy of the tab leaves the session to the tab that shows it', async () => {
      const [copy] = await Promise.all([
        context.waitForEvent('page'),
        first.evaluate(() => void window.open(window.location.href)),
      ]);
      watchPage(copy, problems);
      const copyStarts = watchStarts(copy);
      await copy.getByTestId('loading-overlay').waitFor({ state: 'detached' });
      const decided = await takeBackOutcome(copy);
      const remembered = await copy.evaluate(() => window.__rememberedAtLoad);
      if (!remembered?.includes('"sessionId":"1"'))
        throw new Error(`the copy did not find the tab's session remembered: ${remembered}`);
      const copyShows = await shows(copy);
      await shot(copy, '02-copy-of-tab');
      if (decided.outcome !== 'none' || copyShows.panes !== 0 || copyShows.dot === 'connected')
        faults.push(`the copy of the tab took session ${decided.session} as its own: ${JSON.stringify(copyShows)}`);
      if (copyStarts.length) faults.push(`the copy of the tab started sessions ${copyStarts}`);
      await copy.close();
      // The tab it was copied from still streams its session.
      await depthDrawn(first);
      const firstShows = await shows(first);
      if (firstShows.lost || firstShows.dot !== 'connected')
        faults.push(`the tab lost its session to its copy: ${JSON.stringify(firstShows)}`);
      const statistics = await earlier.command('get_live_session_statistics', { sessionId: '1' });
      if (statistics.status !== 200) faults.push(`session 1 no longer runs: ${statistics.text}`);
    });

    let later;
    await step('the program is restarted on the same address', async () => {
      await earlier.stop();
      later = await new ProgramRun({ port, simDir, work, index: 2 }).ready();
      runs.push(later);
      if (later.url.port !== String(port)) throw new Error(`the new launch serves ${later.url.href}, not port ${port}`);
    });

    const other = await context.newPage();
    watchPage(other, problems);
    const otherStarts = watchStarts(other);
    await step('another tab connects on the new launch: its session is 1', async () => {
      await other.goto(later.url.href);
      await connectWithDepth(other);
      if (otherStarts.join() !== '1') throw new Error(`the other tab started sessions ${otherStarts}`);
    });

    await step("the first tab opened on the new launch shows no picture of the other tab's session 1", async () => {
      const before = firstStarts.length;
      await first.goto(later.url.href);
      await first.getByTestId('loading-overlay').waitFor({ state: 'detached' });
      const decided = await takeBackOutcome(first);
      const remembered = await first.evaluate(() => window.__rememberedAtLoad);
      if (!remembered?.includes('"sessionId":"1"'))
        throw new Error(`the tab did not find its earlier session remembered: ${remembered}`);
      const firstShows = await shows(first);
      await shot(first, '03-earlier-launch-tab');
      if (decided.outcome !== 'none' || firstShows.panes !== 0 || firstShows.dot === 'connected')
        faults.push(
          `the tab of the earlier launch took session ${decided.session} of the new launch as its own: ` +
            JSON.stringify(firstShows),
        );
      if (firstStarts.length !== before) faults.push('the tab of the earlier launch started a session by itself');
      await first.getByTestId('device-menu').click();
      await first.getByRole('button', { name: cameraRow('Connect') }).waitFor();
      await shot(first, '04-earlier-launch-tab-menu');
      await first.keyboard.press('Escape');
      // The other tab keeps its session and its picture.
      await depthDrawn(other);
      const otherShows = await shows(other);
      if (otherShows.lost || otherShows.dot !== 'connected')
        faults.push(`the other tab lost its session: ${JSON.stringify(otherShows)}`);
      await shot(other, '05-other-tab');
    });

    if (faults.length) throw new Error(faults.join('\n'));
    if (problems.length) throw new Error(problems.join('\n'));
    console.log(`PASS: pages took back only their own launch's sessions; snapshots in ${artifacts}`);
  } catch (error) {
    console.error(`FAIL: ${error instanceof Error ? error.stack : error}`);
    for (const run of runs) console.error(`--- program output ---\n${run.output.slice(-2000)}`);
    process.exitCode = 1;
  } finally {
    await context?.close().catch(() => {});
    for (const run of runs) await run.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
