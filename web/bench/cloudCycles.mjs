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
// ORX_BENCH_WINDOW=1 runs the cycles in the program's own window instead (its page driven from inside through
// ORX_WINDOW_TEST_DIR, loaded again every 20 cycles); a death there is the window's console line "[window]
// the page's web process crashed", after which the program is started afresh for the cycles left. The
// measured runs stay in MiniBrowser, which can be read from outside.
// Figures only, no pass or fail: the deaths belong to the engine and vary from run to run. Exits 77 where
// Xvfb, WebKitWebDriver or the program is missing.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDisplay, stopDisplay, xvfbPath } from '../e2e/display.mjs';
import { freePort, hangGuardMs, programPath } from '../e2e/program.mjs';
import { pageUntil, startWindowProgram, windowScratch } from '../e2e/windowProgram.mjs';
import {
  Results,
  cloudView,
  median,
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
const inWindow = process.env.ORX_BENCH_WINDOW === '1';
const windowChunk = 20;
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
    return { label, engine: live.engine.name, deaths, cycleSeconds: (Date.now() - started) / 1000, rateDeaths: [] };
  } finally {
    await closeLiveView(live);
  }
}

/**
 * The window's page driver (an async function body with `stage`): connects unless the page still shows its
 * session, shows the three image panes, then opens and closes the cloud pane up to `chunk` times; answers
 * how many cycles it made, and the page to load next while cycles are left.
 */
const windowDriver = (left, chunk) => `${pageUntil(hangGuardMs, 20)}
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const tab = (name) => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim() === name);
const report = { stage, cycles: 0 };
try {
  await until('the shell', () =>
    document.querySelector('[data-testid="corvel-shell"]') && !document.querySelector('[data-testid="loading-overlay"]') && tab('Point cloud'));
  if (!document.querySelector('button[aria-label^="Connected: "]')) {
    document.querySelector('[data-testid="device-menu"]').click();
    (await until('the camera in the list', () => document.querySelector('button[aria-label^="Connect: Dravolune Q218"]'))).click();
    await until('the camera connected', () => document.querySelector('button[aria-label^="Connected: "]'));
    document.querySelector('[data-testid="device-menu"]').click();
    await until('the list closed', () => !document.querySelector('[data-testid="device-flyout"]'));
  }
  for (const [name, id] of [['Pseudo colour', 'pseudoColor'], ['Left IR', 'left'], ['Right IR', 'right'], ['Point cloud', 'pointCloud']]) {
    tab(name).click();
    await frame();
    const toggle = await until('the ' + id + ' switch', () => document.querySelector('[data-testid="toggle-' + id + '"]'));
    if ((toggle.getAttribute('aria-checked') === 'true') !== (id !== 'pointCloud')) toggle.click();
    if (id !== 'pointCloud') await until('a drawn ' + id + ' picture', () => document.querySelector('[data-view="' + id + '"] canvas[data-drawn="true"]'));
  }
  const toggle = document.querySelector('[data-testid="toggle-pointCloud"]');
  const viewer = () => document.querySelector('[data-testid="point-cloud-viewer"]');
  const count = Math.min(${chunk}, ${left} - stage * ${chunk});
  for (let i = 0; i < count; i += 1) {
    toggle.click();
    await until('a drawn cloud', () => Number(viewer()?.dataset.drawnPoints ?? 0) > 0);
    toggle.click();
    await until('the pane closed', () => !viewer());
    report.cycles += 1;
  }
  if ((stage + 1) * ${chunk} < ${left}) report.navigate = '/';
} catch (error) {
  report.error = String(error);
}
return JSON.stringify(report);
`;

/** The cycles in the program's own window, the program started again after each lost page. */
async function runWindowCycles(label, program) {
  console.log(`${label}: ${program}, in its own window`);
  const deaths = [];
  let done = 0;
  const started = Date.now();
  while (done < cycles) {
    const { work, simDir } = windowScratch('orx-cloud-window-');
    const testDir = join(work, 'window-test');
    mkdirSync(testDir);
    writeFileSync(join(testDir, 'driver.js'), windowDriver(cycles - done, windowChunk));
    const display = await startDisplay();
    const run = startWindowProgram(display, {
      port: await freePort(),
      work,
      simDir,
      program,
      env: { ORX_WINDOW_TEST_DIR: testDir },
    });
    try {
      // Only a bound against a window that waits for a person (after repeated deaths it stops reloading).
      const guard = setTimeout(() => run.child.kill('SIGKILL'), (cycles - done + 5) * hangGuardMs);
      await new Promise((resolve) => run.child.on('exit', resolve));
      clearTimeout(guard);
      const answers = existsSync(join(testDir, 'report.jsonl'))
        ? readFileSync(join(testDir, 'report.jsonl'), 'utf8')
            .trim()
            .split('\n')
            .filter(Boolean)
            .map((line) => JSON.parse(line))
        : [];
      const crashes = run.output
        .split('\n')
        .filter((line) => line.startsWith("[window] the page's web process crashed"));
      const made = answers.reduce((sum, answer) => sum + (answer.cycles ?? 0), 0);
      done += made;
      for (const line of crashes) {
        deaths.push(done + 1);
        console.log(`${label}: after ${done} cycles: ${line}`);
      }
      const failed = answers.find((answer) => answer.error);
      if (failed && crashes.length === 0)
        throw new Error(`the window's page: ${failed.error}\n${run.output.slice(-2000)}`);
      if (made === 0 && crashes.length === 0) throw new Error(`the window made no cycle:\n${run.output.slice(-2000)}`);
      console.log(`${label}: ${done} cycles, ${deaths.length} web-process deaths`);
    } finally {
      if (run.child.exitCode === null) run.child.kill('SIGKILL');
      stopDisplay(display);
      rmSync(work, { recursive: true, force: true });
    }
  }
  return { label, engine: 'the window', deaths, cycleSeconds: (Date.now() - started) / 1000, rateDeaths: [] };
}

/** One measured run of the live view with the cloud shown, in a program and browser of its own. */
async function rateRun(label, program, work, run, results, deaths) {
  // A page lost here (the cloud opened once in a new page, then drawn) is counted and the run made again.
  for (let attempt = 0; ; attempt += 1) {
    const live = await openLiveView(work, `${label}-rates-${run}-${attempt}`, program);
    try {
      await showViews(live.engine, [cloudView], true);
      await untilDrawn(live.engine, [cloudView]);
      const sessionId = await pageSession(live.engine);
      await phase(label, live.engine, live.run, sessionId, results);
      return;
    } catch (error) {
      if (!pageLost(error) || attempt >= 2) throw error;
      deaths.push(run + 1);
      console.log(
        `${label}: measured run ${run + 1}: the page was lost: ${String(error.message ?? error).slice(0, 600)}`,
      );
    } finally {
      await closeLiveView(live);
    }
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

function report({ label, engine, deaths, cycleSeconds, rateDeaths }, rates) {
  const at = deaths.length ? ` (cycles ${deaths.join(', ')})` : '';
  const measured = rateDeaths.length ? ` (runs ${rateDeaths.join(', ')})` : '';
  console.log(
    `${label} in ${engine}: ${deaths.length} web-process deaths in ${cycles} cycles${at}; ` +
      `${(cycleSeconds / Math.max(1, cycles)).toFixed(2)} s per cycle; ` +
      `${rateDeaths.length} more in the measured runs, each a new page${measured}`,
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
    for (const [label, program] of programs)
      cycled.push(inWindow ? await runWindowCycles(label, program) : await runCycles(label, program, work));
    // The rates' runs take turns between the programs, which of them goes first alternating, so a machine
    // that gets busier or quieter meanwhile weighs on both alike.
    const results = new Results();
    for (let run = 0; run < runs; run += 1) {
      const order = run % 2 ? [...programs].reverse() : programs;
      for (const [label, program] of order) {
        const summary = cycled.find((c) => c.label === label);
        await rateRun(label, program, work, run, results, summary.rateDeaths);
      }
    }
    const medians = results.medians();
    cycled.forEach((summary) => report(summary, medians.get(summary.label)));
    if (baseline) {
      const [before, after] = [medians.get('baseline'), medians.get('program')];
      const ratios = rateRows
        .filter(([, key]) => key !== 'browserCpu')
        .map(([name, key]) => `${name} ${(after[key] / before[key]).toFixed(2)}`);
      console.log(`program ÷ baseline, medians of the live view with the cloud: ${ratios.join(', ')}`);
      // Each run of the program beside the baseline's next to it: the machine's load changes between the
      // pairs far more than within one.
      const values = (label, key) => results.phases.get(label).get(key);
      const paired = rateRows
        .filter(([, key]) => key !== 'browserCpu')
        .map(([name, key]) => {
          const [b, p] = [values('baseline', key), values('program', key)];
          return `${name} ${median(p.map((value, i) => value / b[i])).toFixed(2)}`;
        });
      console.log(`program ÷ baseline, median of the ratios of the runs taken in pairs: ${paired.join(', ')}`);
      console.log(
        `web-process deaths: baseline ${cycled[0].deaths.length}, program ${cycled[1].deaths.length}, in ${cycles} cycles each; ` +
          `in the measured runs: baseline ${cycled[0].rateDeaths.length}, program ${cycled[1].rateDeaths.length}`,
      );
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
