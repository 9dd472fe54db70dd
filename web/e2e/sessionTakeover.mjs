// Two clients of one program in Debian's Chromium, as two people would use them: the first shows the live
// view; the second connects the same camera, which ends the first's live session. The first page must say so
// (in place of its panes, in the title bar and in the device menu), say why a capture cannot run, and take the
// camera back with Connect. A reload of a page takes back the session it runs, without a new start. The
// recording preview opens from the address the program prints for it, without the main page. Exits 0 on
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
  waitFor,
  webDir,
} from './program.mjs';
import { cameraRow as row, connectWithDepth, depthDrawn, sessionScratch, watchStarts } from './sessionPages.mjs';

const artifacts = join(webDir, 'e2e', 'artifacts', 'session');

/** When the page's session-lost notice appeared, by the page's clock (the same as this process's). */
const lostAt = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const seen = () => document.querySelector('[data-testid="session-lost"]');
        if (seen()) return resolve(Date.now());
        const watch = new MutationObserver(() => {
          if (!seen()) return;
          watch.disconnect();
          resolve(Date.now());
        });
        watch.observe(document.body, { childList: true, subtree: true });
      }),
  );

async function main() {
  if (!existsSync(programPath)) skip(`${programPath} is not built yet`);
  if (!existsSync(chromiumPath)) skip(`${chromiumPath} is missing`);
  mkdirSync(artifacts, { recursive: true });
  const { work, simDir } = sessionScratch('orx-web-session-');
  const problems = [];
  const browsers = [];
  let run;
  const step = async (name, body) => {
    await body();
    console.log(`ok - ${name}`);
  };
  try {
    run = await new ProgramRun({ port: await freePort(), simDir, work }).ready();
    if (!(await servesFrontEnd(run))) {
      console.log('SKIP: the program embeds a placeholder page, not the built front end');
      process.exitCode = SKIP;
      return;
    }
    const open = async (name) => {
      const opened = await openBrowser(chromium, join(work, `profile-${name}`), problems);
      browsers.push(opened.context);
      return opened.page;
    };
    const first = await open('first');
    const second = await open('second');
    const firstStarts = watchStarts(first);
    const shot = (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`) });

    await step('the first client shows the live view', async () => {
      await first.goto(run.url.href);
      await connectWithDepth(first);
    });

    // A start ends the running session before it opens the camera for its own, so the first page may find the
    // camera without a session (ended) or with the second's (taken over); either is named, with Connect offered.
    const titles = { takenOver: 'Live session taken over', ended: 'Live session ended' };
    const captureWhy = { takenOver: 'taken over elsewhere', ended: 'ended elsewhere' };
    let loss;
    await step(
      "a second client's Connect shows in the first page as a lost session, with Connect offered",
      async () => {
        const noticed = lostAt(first);
        await second.goto(run.url.href);
        await second.getByTestId('loading-overlay').waitFor({ state: 'detached' });
        await second.getByTestId('device-menu').click();
        const sent = second.waitForRequest((r) => r.url().endsWith('/ipc/start_live_session'));
        const answered = second.waitForResponse((r) => r.url().endsWith('/ipc/start_live_session'));
        await second.getByRole('button', { name: row('Connect') }).click();
        const request = await sent;
        await answered;
        const timing = request.timing();
        const shownAt = await noticed;
        console.log(
          `# the first page showed the lost session ${Math.round(shownAt - timing.startTime)} ms after ` +
            `the second client's start was sent`,
        );
        loss = await first.getByTestId('session-lost').getAttribute('data-loss');
        if (!(loss in titles)) throw new Error(`the loss is named ${loss}`);
        await first.getByTestId('session-lost').getByText(titles[loss]).waitFor();
        await first.getByTestId('device-menu').getByText(titles[loss]).waitFor();
        if ((await first.getByTestId('device-menu-dot').getAttribute('data-status')) !== loss)
          throw new Error('the title bar still shows the camera connected');
        await first.getByTestId('device-menu').click();
        await first.getByTestId('connection-status').getByText(titles[loss]).waitFor();
        await first.getByRole('button', { name: row('Connect') }).waitFor();
        await shot(first, '01-lost-menu');
        await first.keyboard.press('Escape');
        if (await first.locator('[data-testid="preview-card"]').count())
          throw new Error('the first page still shows a pane of the lost session');
      },
    );

    await step('a capture in the first page says why it cannot run', async () => {
      // The button is marked unavailable (aria-disabled) yet still takes a press, which then says why.
      await first.getByRole('button', { name: 'Start recording' }).click({ force: true });
      await first.getByTestId('capture-unavailable').getByText(captureWhy[loss], { exact: false }).waitFor();
      await shot(first, '02-lost-capture');
    });

    await step('Connect in the first page takes the camera back, and the second page is told', async () => {
      const noticed = lostAt(second);
      await first.getByTestId('session-lost-connect').click();
      await depthDrawn(first);
      await noticed;
      if ((await first.getByTestId('device-menu-dot').getAttribute('data-status')) !== 'connected')
        throw new Error('the first page does not show the camera connected again');
      await shot(first, '03-taken-back');
    });

    await step('a reload of the first page takes its running session back without a new start', async () => {
      const before = firstStarts.length;
      const own = firstStarts[firstStarts.length - 1];
      await first.reload();
      await depthDrawn(first);
      await waitFor('the page to say it took its live view back', () =>
        first.evaluate(() => document.documentElement.dataset.liveView === 'resumed'),
      );
      const session = await first.evaluate(() => document.documentElement.dataset.liveViewSession);
      if (session !== own) throw new Error(`the reloaded page shows session ${session}, it ran ${own}`);
      if (firstStarts.length !== before) throw new Error('the reloaded page started a new session');
      if ((await first.getByTestId('device-menu-dot').getAttribute('data-status')) !== 'connected')
        throw new Error('the reloaded page does not show the camera connected');
      await shot(first, '04-reloaded');
    });

    await step('the printed preview address opens the recording preview, never the main page', async () => {
      const printed = run.output.match(/^recording preview: (http:\/\/127\.0\.0\.1:\d+\/mcap\.html\?token=\S+)$/m);
      if (!printed) throw new Error(`no preview address printed:\n${run.output.slice(0, 2000)}`);
      const viewer = await open('preview');
      const pages = [];
      viewer.on('request', (request) => {
        if (request.resourceType() === 'document') pages.push(new URL(request.url()).pathname);
      });
      await viewer.goto(printed[1]);
      await viewer.getByTestId('mcap-file').waitFor({ state: 'attached' });
      if (new URL(viewer.url()).pathname !== '/mcap.html' || new URL(viewer.url()).search !== '')
        throw new Error(`the preview address ended at ${viewer.url()}`);
      if (pages.some((path) => path === '/')) throw new Error(`the main page was loaded on the way: ${pages}`);
      await shot(viewer, '05-preview');
    });

    if (problems.length) throw new Error(problems.join('\n'));
    console.log(`PASS: the session handover is shown and undone in both pages; snapshots in ${artifacts}`);
  } catch (error) {
    console.error(`FAIL: ${error instanceof Error ? error.stack : error}`);
    console.error(`--- program output ---\n${(run?.output ?? '').slice(-3000)}`);
    process.exitCode = 1;
  } finally {
    for (const browser of browsers) await browser.close().catch(() => {});
    if (run) await run.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
