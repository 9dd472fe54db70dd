// The point-cloud pane opened and closed again and again while the live view runs, in WebKitGTK without a GPU
// (MiniBrowser under WebKitWebDriver on a private Xvfb display: the engine of the program's own window,
// drawing WebGL in Mesa's software rasteriser), against the program on the simulated camera. Each cycle
// switches the cloud on, waits until the pane has drawn a cloud, switches it off and waits until the pane is
// gone. A web process that dies takes the WebDriver session with it ("session deleted because of page crash
// or hang"): the run counts it as a death, starts the program and the browser afresh and goes on with the
// next cycle. After the cycles it measures the live view with the cloud shown (pictures drawn per second per
// pane, clouds drawn per second), ORX_BENCH_SECONDS long (10 by default), ORX_BENCH_RUNS times (3 by default),
// each run in a program and a browser of its own.
//
// ORX_BENCH_CYCLES sets the number of cycles (5 by default, so a test run stays short; 200 for a real
// figure). ORX_BENCH_CYCLE picks another kind of cycle: `quick` closes each pane soon after its canvas is in
// the page, at once or up to 200 ms later by turns, whether or not it has drawn (the context is made and
// dropped while still busy); `reload` loads the page again before each opening, as a person who reloads
// does, so each cycle's context is the first of a new page. ORX_BENCH_BASELINE names another build of the
// program (say one of main) that gets the same cycles first and takes turns with the program in the
// measured runs; the program's medians are then also given as ratios to the baseline's.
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
const kind = process.env.ORX_BENCH_CYCLE ?? 'drawn';
if (!['drawn', 'quick', 'reload'].includes(kind)) throw new Error(`ORX_BENCH_CYCLE=${kind}: drawn, quick or reload`);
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

/** The page loaded again, its live view shown again: the session it still runs taken back, or connected. */
async function reload(engine, run) {
  await engine.goto(run.url.href);
  await untilInPage(
    engine,
    'the page loaded again',
    () =>
      !!document.querySelector('[data-testid="corvel-shell"]') &&
      !document.querySelector('[data-testid="loading-overlay"]') &&
      [...document.querySelectorAll('[role="tab"]')].some((t) => t.textContent.trim() === 'Point cloud'),
  );
  const connected = await engine.evaluate(() => !!document.querySelector('button[aria-label^="Connected: "]'));
  if (!connected) await connect(engine, run);
  await showViews(engine, imageViews, true);
  await untilDrawn(engine, imageViews);
  await showViews(engine, [cloudView], false);
}

/** One opening and closing of the cloud pane; its first cloud drawn between the two. */
async function cycle(live, i) {
  const { engine } = live;
  if (kind === 'quick') return quickCycle(engine, (i % 5) * 50);
  if (kind === 'reload') await reload(engine, live.run);
  await showViews(engine, [cloudView], true);
  await untilInPage(
    engine,
    'a cloud drawn in the opened pane',
    () => Number(document.querySelector('[data-testid="point-cloud-viewer"]')?.dataset.drawnPoints ?? 0) > 0,
  );
  await showViews(engine, [cloudView], false);
  await untilInPage(engine, 'the pane closed', () => !document.querySelector('[data-testid="point-cloud-viewer"]'));
}

/** The cycles for one program: the cycles at which a web process died, and how long they all took. */
async function runCycles(label, program, work) {
  console.log(`${label}: ${program}`);
  let live = await openLiveView(work, `${label}-cycles-0`, program);
  const deaths = [];
  const started = Date.now();
  try {
    for (let i = 1; i <= cycles; i += 1) {
      try {
        await cycle(live, i);
      } catch (error) {
        if (!pageLost(error)) throw error;
        deaths.push(i);
        console.log(`${label}: cycle ${i}: the page was lost: ${String(error.message ?? error).slice(0, 600)}`);
        await closeLiveView(live);
        live = await openLiveView(work, `${label}-cycles-${deaths.length}`, program);
      }
      if (i % 25 === 0) console.log(`${label}: ${i} cycles, ${deaths.length} web-process deaths`);
    }
    if (live.engine.problems.length) console.log(`${label} problems: ${live.engine.problems.join('; ')}`);
    return { label, engine: live.engine.name, deaths, cycleSeconds: (Date.now() - started) / 1000 };
  } finally {
    await closeLiveView(live);
  }
}

/** One measured run of the live view with the cloud shown, in a program and browser of its own. */
async function rateRun(label, program, work, run, results) {
  const live = await openLiveView(work, `${label}-rates-${run}`, program);
  try {
    await showViews(live.engine, [cloudView], true);
    await untilDrawn(live.engine, [cloudView]);
    const sessionId = await pageSession(live.engine);
    await phase(label, live.engine, live.run, sessionId, results);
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

function report({ label, engine, deaths, cycleSeconds }, rates) {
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
    const programs = [...(baseline ? [['baseline', baseline]] : []), ['program', programPath]];
    const cycled = [];
    for (const [label, program] of programs) cycled.push(await runCycles(label, program, work));
    // The rates' runs take turns between the programs, so a machine that gets busier or quieter meanwhile
    // weighs on both alike.
    const results = new Results();
    for (let run = 0; run < runs; run += 1) {
      for (const [label, program] of programs) await rateRun(label, program, work, run, results);
    }
    const medians = results.medians();
    cycled.forEach((summary) => report(summary, medians.get(summary.label)));
    if (baseline) {
      const [before, after] = [medians.get('baseline'), medians.get('program')];
      const ratios = rateRows
        .filter(([, key]) => key !== 'browserCpu')
        .map(([name, key]) => `${name} ${(after[key] / before[key]).toFixed(2)}`);
      console.log(`program ÷ baseline, medians of the live view with the cloud: ${ratios.join(', ')}`);
      console.log(
        `web-process deaths: baseline ${cycled[0].deaths.length}, program ${cycled[1].deaths.length}, in ${cycles} cycles each`,
      );
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
