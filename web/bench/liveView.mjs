// Live-view benchmark in Chromium against the program on the simulated camera. Phases, each
// ORX_BENCH_SECONDS long (10 by default) and repeated ORX_BENCH_RUNS times (3 by default) in one session:
//   images: the depth colour, left and right infrared panes shown;
//   images + cloud: the same with the point-cloud pane at its rate cap;
//   hidden: every pane hidden.
// Prints per phase and run: pictures drawn per second per pane with the camera's frame-set rate beside it,
// the point clouds drawn and requested per second, the program's and the browser's CPU (seconds of CPU
// per second) and the machine's load average; then the median of every figure over the runs.
// ORX_BENCH_TIMELINE=1 also records the page's requests for a few seconds of the images + cloud phase and
// prints, per kind of request, how long they waited in the browser's queue, for the program's first byte
// and for the body, and how many were open at once. ORX_BENCH_PROFILE=1 prints where the page's script
// spends its time. Figures only, no pass or fail.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { ProgramRun, freePort, openBrowser, programPath } from '../e2e/program.mjs';
import { cpuSeconds, descendants, loadAverage } from './processes.mjs';

const seconds = Number(process.env.ORX_BENCH_SECONDS ?? 10);
const runs = Number(process.env.ORX_BENCH_RUNS ?? 3);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN;
};

/** Pictures drawn per image pane, and the point-cloud viewer's drawn and requested clouds. */
const counters = (page) =>
  page.evaluate(() => {
    const out = {};
    for (const card of document.querySelectorAll('[data-testid="preview-card"]')) {
      if (card.dataset.view === 'pointCloud') continue;
      out[card.dataset.view] = Number(card.querySelector('canvas')?.dataset.draws ?? 0);
    }
    const viewer = document.querySelector('[data-testid="point-cloud-viewer"]');
    if (viewer) {
      out.cloud = Number(viewer.dataset.frames ?? 0);
      out.cloudRequests = Number(viewer.dataset.requests ?? 0);
    }
    return out;
  });

async function emittedFrameSets(run, sessionId) {
  const { status, text } = await run.command('get_live_session_statistics', { sessionId });
  return status === 200 ? Number(JSON.parse(text).emittedFrameSets) : NaN;
}

const results = new Map(); // phase -> figure -> values over the runs

function record(phaseName, figures) {
  if (!results.has(phaseName)) results.set(phaseName, new Map());
  const phase = results.get(phaseName);
  for (const [name, value] of Object.entries(figures)) {
    if (!phase.has(name)) phase.set(name, []);
    phase.get(name).push(value);
  }
}

async function phase(name, page, run, sessionId) {
  const browserPids = () => descendants(process.pid).filter((pid) => pid !== run.child.pid);
  const before = await counters(page);
  const emittedBefore = await emittedFrameSets(run, sessionId());
  const programBefore = cpuSeconds(run.child.pid);
  const browserBefore = browserPids().reduce((sum, pid) => sum + cpuSeconds(pid), 0);
  const started = Date.now();
  await page.waitForTimeout(seconds * 1000);
  const elapsed = (Date.now() - started) / 1000;
  const after = await counters(page);
  const camera = ((await emittedFrameSets(run, sessionId())) - emittedBefore) / elapsed;
  const program = (cpuSeconds(run.child.pid) - programBefore) / elapsed;
  const browser = (browserPids().reduce((sum, pid) => sum + cpuSeconds(pid), 0) - browserBefore) / elapsed;
  const load = Number(loadAverage().split(' ')[0]);
  const figures = { camera, programCpu: program, browserCpu: browser, load };
  for (const [view, count] of Object.entries(after)) figures[view] = (count - (before[view] ?? 0)) / elapsed;
  record(name, figures);
  console.log(`${name}: ${describe(figures)}`);
}

function describe(f) {
  const panes = ['pseudoColor', 'left', 'right']
    .filter((view) => view in f)
    .map((view) => `${view} ${f[view].toFixed(1)}/s`);
  const cloud = 'cloud' in f ? [`cloud ${f.cloud.toFixed(1)}/s of ${f.cloudRequests.toFixed(1)} requested`] : [];
  const shown = [...panes, ...cloud].join(', ') || 'no pane';
  return (
    `${shown} (camera ${f.camera.toFixed(1)} frame sets/s); program CPU ${f.programCpu.toFixed(2)} s/s; ` +
    `browser CPU ${f.browserCpu.toFixed(2)} s/s; load ${f.load.toFixed(1)}`
  );
}

/** The page's requests over `ms`: per kind, time queued in the browser, to the first byte, for the body. */
async function timeline(page, cdp, ms) {
  const requests = new Map();
  const on = (event, handler) => cdp.on(event, handler);
  on('Network.requestWillBeSent', ({ requestId, request, timestamp }) =>
    requests.set(requestId, { url: request.url, sent: timestamp }),
  );
  on('Network.responseReceived', ({ requestId, response }) => {
    const r = requests.get(requestId);
    if (r) Object.assign(r, { timing: response.timing, connection: response.connectionId, status: response.status });
  });
  on('Network.loadingFinished', ({ requestId, timestamp }) => {
    const r = requests.get(requestId);
    if (r) r.finished = timestamp;
  });
  await cdp.send('Network.enable');
  await page.waitForTimeout(ms);
  await cdp.send('Network.disable');
  const kind = (url) => {
    const path = new URL(url).pathname;
    if (path.startsWith('/ipc/')) return path.slice(5);
    const segments = path.split('/');
    if (segments[1] !== 'orxframe') return path;
    if (segments[3] === 'pointcloud') return 'orxframe pointcloud';
    return `orxframe stream ${segments[3]}${new URL(url).searchParams.has('options') ? ' (rendered)' : ''}`;
  };
  const groups = new Map();
  const spans = [];
  const connections = new Set();
  for (const r of requests.values()) {
    if (!r.timing || !r.finished) continue;
    const start = r.timing.requestTime;
    const queued = (start + r.timing.sendStart / 1000 - r.sent) * 1000;
    const firstByte = r.timing.receiveHeadersEnd - r.timing.sendEnd;
    const body = (r.finished - (start + r.timing.receiveHeadersEnd / 1000)) * 1000;
    const key = `${kind(r.url)}${r.status === 200 ? '' : ` ${r.status}`}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push({ queued, firstByte, body, total: (r.finished - r.sent) * 1000 });
    spans.push([r.sent, r.finished]);
    connections.add(r.connection);
  }
  const events = spans.flatMap(([a, b]) => [
    [a, 1],
    [b, -1],
  ]);
  events.sort((x, y) => x[0] - y[0] || x[1] - y[1]);
  let open = 0;
  let most = 0;
  for (const [, delta] of events) most = Math.max(most, (open += delta));
  console.log(
    `timeline over ${ms / 1000} s: ${spans.length} requests, at most ${most} open at once, ${connections.size} connections`,
  );
  const ms1 = (v) => v.toFixed(1).padStart(7);
  console.log(`  ${'kind'.padEnd(36)} count  queued p50/p90 ms   first byte p50/p90   body p50/p90   total p50/p90`);
  for (const [key, list] of [...groups].sort((a, b) => b[1].length - a[1].length)) {
    const col = (field) =>
      `${ms1(
        quantile(
          list.map((x) => x[field]),
          0.5,
        ),
      )}${ms1(
        quantile(
          list.map((x) => x[field]),
          0.9,
        ),
      )}`;
    console.log(
      `  ${key.padEnd(36)} ${String(list.length).padStart(5)} ${col('queued')}   ${col('firstByte')}  ${col('body')}  ${col('total')}`,
    );
  }
}

async function profile(cdp, ms) {
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.start');
  await new Promise((r) => setTimeout(r, ms));
  const { profile: p } = await cdp.send('Profiler.stop');
  const self = new Map();
  const byId = new Map(p.nodes.map((n) => [n.id, n]));
  p.samples.forEach((id, i) => {
    const n = byId.get(id);
    const key = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (p.timeDeltas[i] ?? 0));
  });
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25))
    console.log(`  ${((v / total) * 100).toFixed(1)}% ${k}`);
}

const work = mkdtempSync(join(tmpdir(), 'orx-live-bench-'));
let run;
let context;
try {
  const simDir = join(work, 'sim');
  mkdirSync(simDir);
  mkdirSync(join(work, 'Downloads'));
  writeFileSync(join(simDir, 'ORX0000000000000001.toml'), '');
  console.log(`program ${programPath}; ${runs} runs of ${seconds} s per phase; load average ${loadAverage()}`);
  run = await new ProgramRun({ port: await freePort(), simDir, work }).ready();
  const problems = [];
  ({ context } = await openBrowser(chromium, join(work, 'profile'), problems));
  const page = context.pages()[0];
  const cdp = await context.newCDPSession(page);
  let session = null;
  page.on('request', (request) => {
    const match = new URL(request.url()).pathname.match(/^\/orxframe\/(\d+)\//);
    if (match) session = match[1];
  });
  await page.goto(run.url.href);
  await page.getByTestId('loading-overlay').waitFor({ state: 'detached' });
  await page.getByTestId('device-menu').click();
  await page.getByRole('button', { name: 'Connect: Dravolune Q218 ORX00000000' }).click();
  await page.keyboard.press('Escape');
  const toggle = async (tab, view) => {
    await page.getByRole('tab', { name: tab }).click();
    await page.getByTestId(`toggle-${view}`).click();
  };
  const images = [
    ['Pseudo colour', 'pseudoColor'],
    ['Left IR', 'left'],
    ['Right IR', 'right'],
  ];
  for (const [tab, view] of images) await toggle(tab, view);
  for (const [, view] of images) {
    await page.locator(`[data-view="${view}"] canvas[data-drawn="true"]`).waitFor({ timeout: 20000 });
  }
  await page.waitForTimeout(2000);
  const sessionId = () => session;
  for (let i = 0; i < runs; i += 1) await phase('images', page, run, sessionId);

  await toggle('Point cloud', 'pointCloud');
  await page.locator('[data-testid="point-cloud-viewer"][data-frames]').waitFor({ timeout: 20000 });
  await page.waitForTimeout(2000);
  if (process.env.ORX_BENCH_TIMELINE) await timeline(page, cdp, 5000);
  if (process.env.ORX_BENCH_PROFILE) await profile(cdp, 5000);
  for (let i = 0; i < runs; i += 1) await phase('images + cloud', page, run, sessionId);

  for (const [tab, view] of images) await toggle(tab, view);
  await toggle('Point cloud', 'pointCloud');
  await page.getByText('No view is open').waitFor();
  await page.waitForTimeout(2000);
  if (process.env.ORX_BENCH_PROFILE) await profile(cdp, 5000);
  for (let i = 0; i < runs; i += 1) await phase('hidden', page, run, sessionId);

  console.log(`medians over ${runs} runs:`);
  for (const [name, figures] of results) {
    const medians = Object.fromEntries([...figures].map(([key, values]) => [key, median(values)]));
    console.log(`  ${name}: ${describe(medians)}`);
  }
  if (problems.length) console.log(`problems: ${problems.join('; ')}`);
} finally {
  await context?.close().catch(() => {});
  await run?.stop().catch(() => {});
  rmSync(work, { recursive: true, force: true });
}
