// The point-cloud pane opened and closed again and again while the live view runs, in WebKitGTK without a GPU
// (MiniBrowser under WebKitWebDriver on a private Xvfb display: the engine of the program's own window,
// drawing WebGL in Mesa's software rasteriser), against the program on the simulated camera. Each cycle
// switches the cloud on, waits until the pane has drawn a cloud, switches it off and waits until the pane is
// gone. A web process that dies takes the WebDriver session with it ("session deleted because of page crash
// or hang"): the run counts it as a death, starts the program and the browser afresh and goes on with the
// next cycle. After the cycles it measures the live view with the cloud shown (pictures drawn per second per
// pane, clouds drawn per second), ORX_BENCH_SECONDS long (10 by default), ORX_BENCH_RUNS times (3 by default).
//
// ORX_BENCH_CYCLES sets the number of cycles (5 by default, so a test run stays short; 200 for a real
// figure). ORX_BENCH_CYCLE=quick closes each pane soon after its canvas is in the page instead, at once or up to
// 200 ms later by turns, whether or not it has drawn: the context is made and dropped while it is still busy. ORX_BENCH_BASELINE names another build of the program (say one of main) that gets the same run
// first, in the same session, and the figures of the program are then also given as a ratio to it.
// Figures only, no pass or fail: the deaths belong to the engine and vary from run to run. Exits 77 where
// Xvfb, WebKitWebDriver or the program is missing.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { join } from 'node:path';
import { xvfbPath } from '../e2e/display.mjs';
import { programPath } from '../e2e/program.mjs';
import {
  Results,
  cloudView,
  connect,
  imageViews,
  openWebKit,
  pageSession,
  phase,
  runs,
  seconds,
  showViews,
  startProgram,
  untilDrawn,
  untilInPage,
} from './liveBench.mjs';
import { loadAverage } from './processes.mjs';

const cycles = Number(process.env.ORX_BENCH_CYCLES ?? 5);
const quick = process.env.ORX_BENCH_CYCLE === 'quick';
const baseline = process.env.ORX_BENCH_BASELINE;
const driverPath = process.env.ORX_WEBKIT_DRIVER ?? '/usr/bin/WebKitWebDriver';

/** A WebDriver failure that says the page, and with it the session, is gone. */
const pageLost = (error) => /invalid session id|page crash|session deleted|no such window/i.test(String(error));

/** The program and a page of WebKitGTK showing its live view: the three image panes, connected and drawing. */
async function openLiveView(work, name, program) {
  const run = await startProgram(work, name, program);
  let engine;
  try {
    engine = await openWebKit();
    await connect(engine, run);
    await showViews(engine, imageViews, true);
    await untilDrawn(engine, imageViews);
    // The point-cloud tab stays selected: each cycle only flips the pane's switch.
    await showViews(engine, [cloudView], false);
    return { run, engine };
  } catch (error) {
    await engine?.close().catch(() => {});
    await run.stop().catch(() => {});
    throw error;
  }
}

async function closeLiveView({ run, engine }) {
  await engine.close().catch(() => {});
  await run.stop().catch(() => {});
}

/** One opening and closing of the cloud pane without waiting for a cloud: closed `delayMs` after its canvas. */
async function quickCycle(engine, delayMs) {
  await engine.evaluate(
    (delay) =>
      new Promise((resolve, reject) => {
        const toggle = () => document.querySelector('[data-testid="toggle-pointCloud"]');
        const until = (test, then) => {
          const end = Date.now() + 60000;
          const look = () => {
            if (test()) then();
            else if (Date.now() > end) reject(new Error('timed out in a quick cycle'));
            else setTimeout(look, 5);
          };
          look();
        };
        toggle().click();
        until(
          () => document.querySelector('[data-testid="point-cloud-viewer"] canvas'),
          () =>
            setTimeout(() => {
              toggle().click();
              until(
                () => !document.querySelector('[data-testid="point-cloud-viewer"]'),
                () => resolve(true),
              );
            }, delay),
        );
      }),
    delayMs,
  );
}

/** One opening and closing of the cloud pane; its first cloud drawn between the two. */
async function cycle(engine, i) {
  if (quick) return quickCycle(engine, (i % 5) * 50);
  await showViews(engine, [cloudView], true);
  await untilInPage(
    engine,
    'a cloud drawn in the opened pane',
    () => Number(document.querySelector('[data-testid="point-cloud-viewer"]')?.dataset.drawnPoints ?? 0) > 0,
  );
  await showViews(engine, [cloudView], false);
  await untilInPage(engine, 'the pane closed', () => !document.querySelector('[data-testid="point-cloud-viewer"]'));
}

async function measure(label, program, work) {
  console.log(`${label}: ${program}`);
  let live = await openLiveView(work, `${label}-0`, program);
  const deaths = [];
  const started = Date.now();
  try {
    for (let i = 1; i <= cycles; i += 1) {
      try {
        await cycle(live.engine, i);
      } catch (error) {
        if (!pageLost(error)) throw error;
        deaths.push(i);
        console.log(`${label}: cycle ${i}: the page was lost: ${String(error.message ?? error).slice(0, 600)}`);
        await closeLiveView(live);
        live = await openLiveView(work, `${label}-${deaths.length}`, program);
      }
      if (i % 25 === 0) console.log(`${label}: ${i} cycles, ${deaths.length} web-process deaths`);
    }
    const cycleSeconds = (Date.now() - started) / 1000;

    const results = new Results();
    await showViews(live.engine, [cloudView], true);
    await untilDrawn(live.engine, [cloudView]);
    const sessionId = await pageSession(live.engine);
    for (let i = 0; i < runs; i += 1) await phase('images + cloud', live.engine, live.run, sessionId, results);
    if (live.engine.problems.length) console.log(`${label} problems: ${live.engine.problems.join('; ')}`);
    const summary = {
      label,
      engine: live.engine.name,
      deaths,
      cycleSeconds,
      rates: results.medians().get('images + cloud'),
    };
    report(summary);
    return summary;
  } finally {
    await closeLiveView(live);
  }
}

const rateRows = [
  ['depth pictures/s', 'pseudoColor'],
  ['left pictures/s', 'left'],
  ['right pictures/s', 'right'],
  ['clouds drawn/s', 'cloud'],
  ['camera frame sets/s', 'camera'],
  ['browser CPU s/s', 'browserCpu'],
];

function report({ label, engine, deaths, cycleSeconds, rates }) {
  const at = deaths.length ? ` (cycles ${deaths.join(', ')})` : '';
  console.log(
    `${label} in ${engine}: ${deaths.length} web-process deaths in ${cycles} cycles${at}; ` +
      `${(cycleSeconds / Math.max(1, cycles)).toFixed(2)} s per cycle`,
  );
  const cells = rateRows.map(([name, key]) => `${name} ${rates?.[key]?.toFixed(2) ?? '-'}`);
  console.log(`${label} live view with the cloud, medians over ${runs} runs of ${seconds} s: ${cells.join(', ')}`);
}

async function main() {
  for (const [path, what] of [
    [xvfbPath, 'Xvfb'],
    [driverPath, 'WebKitWebDriver'],
    [programPath, 'the program'],
    ...(baseline ? [[baseline, 'the baseline program']] : []),
  ]) {
    if (!existsSync(path)) {
      console.log(`SKIP: ${what} is missing (${path})`);
      process.exit(77);
    }
  }
  const work = mkdtempSync(join(tmpdir(), 'orx-cloud-cycles-'));
  try {
    console.log(`${cycles} cycles per program; ${cpus().length} cores; load average ${loadAverage()}`);
    const before = baseline ? await measure('baseline', baseline, work) : null;
    const after = await measure('program', programPath, work);
    if (before) {
      const ratios = rateRows
        .filter(([, key]) => key !== 'browserCpu')
        .map(([name, key]) => `${name} ${(after.rates[key] / before.rates[key]).toFixed(2)}`);
      console.log(`program ÷ baseline, live view with the cloud: ${ratios.join(', ')}`);
      console.log(
        `web-process deaths: baseline ${before.deaths.length}, program ${after.deaths.length}, in ${cycles} cycles each`,
      );
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
