// Live-view benchmark in WebKitGTK, the engine of the program's own window, beside Chromium, against the
// program on the simulated camera. WebKitGTK runs as MiniBrowser under WebKitWebDriver on a private Xvfb
// display (no GPU: it composites and draws WebGL in software, as the window does on such a machine);
// Chromium runs headless as in liveView.mjs. Each engine gets a program of its own, one after the other.
// Phases, each ORX_BENCH_SECONDS long (10 by default), repeated ORX_BENCH_RUNS times (3 by default):
//   images: the depth colour, left and right infrared panes shown;
//   images + cloud: the same with the point-cloud pane at its rate cap;
//   recording: images + cloud while the program records the session;
//   hidden: every pane hidden.
// Prints every run, then the medians of both engines side by side: pictures drawn per second per pane
// beside the camera's frame-set rate, point clouds drawn of requested, the program's and the browser's
// CPU (seconds per second; for WebKitGTK also the X display's) and the machine's load average.
// ORX_BENCH_ENGINES=webkit (or chromium) measures one engine only; ORX_BENCH_PHASES=cloud,recording (any of
// images, cloud, recording, hidden) measures those phases only. Figures only, no pass or fail.
import { mkdtempSync, rmSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { join } from 'node:path';
import { programPath } from '../e2e/program.mjs';
import {
  Results,
  cloudView,
  connect,
  imageViews,
  openChromium,
  openWebKit,
  pageSession,
  phase,
  runs,
  seconds,
  showViews,
  startProgram,
  startRecording,
  stopRecording,
  untilDrawn,
  untilInPage,
} from './liveBench.mjs';
import { loadAverage } from './processes.mjs';

const engines = (process.env.ORX_BENCH_ENGINES ?? 'webkit,chromium').split(',');
const openers = { webkit: openWebKit, chromium: openChromium };
const phases = new Set((process.env.ORX_BENCH_PHASES ?? 'images,cloud,recording,hidden').split(','));
const repeat = async (name, body) => {
  for (let i = 0; i < runs; i += 1) await body(name);
};

async function measure(key, work) {
  const results = new Results();
  const run = await startProgram(work, key);
  let engine;
  try {
    engine = await openers[key](work);
    await connect(engine, run);
    await showViews(engine, imageViews, true);
    await untilDrawn(engine, imageViews);
    const sessionId = await pageSession(engine);
    const measured = (name) => phase(name, engine, run, sessionId, results);
    if (phases.has('images')) await repeat('images', measured);

    if (phases.has('cloud') || phases.has('recording')) {
      await showViews(engine, [cloudView], true);
      await untilDrawn(engine, [cloudView]);
    }
    if (phases.has('cloud')) await repeat('images + cloud', measured);
    if (phases.has('recording')) {
      await repeat('recording', async (name) => {
        await startRecording(run, sessionId);
        try {
          await measured(name);
        } finally {
          const path = await stopRecording(run, sessionId);
          if (path) rmSync(path, { force: true });
        }
      });
    }

    if (phases.has('hidden')) {
      await showViews(engine, [...imageViews, cloudView], false);
      await untilInPage(engine, 'every view closed', () => document.body.textContent.includes('No view is open'));
      await new Promise((resolve) => setTimeout(resolve, 2000));
      await repeat('hidden', measured);
    }
    if (engine.problems.length) console.log(`${engine.name} problems: ${engine.problems.join('; ')}`);
    return { name: engine.name, medians: results.medians() };
  } finally {
    await engine?.close().catch(() => {});
    await run.stop().catch(() => {});
  }
}

const rows = [
  ['depth pictures/s', (f) => f.pseudoColor],
  ['left pictures/s', (f) => f.left],
  ['right pictures/s', (f) => f.right],
  ['clouds drawn/s', (f) => f.cloud],
  ['clouds requested/s', (f) => f.cloudRequests],
  ['camera frame sets/s', (f) => f.camera],
  ['program CPU s/s', (f) => f.programCpu],
  ['browser CPU s/s', (f) => f.browserCpu],
  ['display CPU s/s', (f) => f.displayCpu],
  ['load (1 min)', (f) => f.load],
];

function table(measured) {
  const phases = [...new Set(measured.flatMap((m) => [...m.medians.keys()]))];
  const width = Math.max(...measured.map((m) => m.name.length), 10) + 2;
  console.log(`medians over ${runs} runs of ${seconds} s:`);
  for (const name of phases) {
    console.log(`  ${name.padEnd(22)}${measured.map((m) => m.name.padStart(width)).join('')}`);
    for (const [label, pick] of rows) {
      const cells = measured.map((m) => {
        const f = m.medians.get(name);
        const value = f ? pick(f) : undefined;
        return (
          value === undefined || Number.isNaN(value) ? '-' : value.toFixed(label.startsWith('load') ? 1 : 2)
        ).padStart(width);
      });
      if (cells.every((cell) => cell.trim() === '-')) continue;
      console.log(`    ${label.padEnd(20)}${cells.join('')}`);
    }
  }
}

const work = mkdtempSync(join(tmpdir(), 'orx-window-bench-'));
try {
  console.log(
    `program ${programPath}; ${runs} runs of ${seconds} s per phase; ${cpus().length} cores; load average ${loadAverage()}`,
  );
  const measured = [];
  for (const key of engines) measured.push(await measure(key, work));
  table(measured);
} finally {
  rmSync(work, { recursive: true, force: true });
}
