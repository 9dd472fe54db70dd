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
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { programPath } from '../e2e/program.mjs';
import {
  Results,
  cloudView,
  connect,
  describe,
  imageViews,
  openChromium,
  pageSession,
  phase,
  quantile,
  runs,
  seconds,
  showViews,
  startProgram,
  untilDrawn,
} from './liveBench.mjs';
import { loadAverage } from './processes.mjs';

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
let engine;
try {
  console.log(`program ${programPath}; ${runs} runs of ${seconds} s per phase; load average ${loadAverage()}`);
  run = await startProgram(work);
  engine = await openChromium(work);
  const cdp = await engine.page.context().newCDPSession(engine.page);
  const results = new Results();
  await connect(engine, run);
  await showViews(engine, imageViews, true);
  await untilDrawn(engine, imageViews);
  const sessionId = await pageSession(engine);
  for (let i = 0; i < runs; i += 1) await phase('images', engine, run, sessionId, results);

  await showViews(engine, [cloudView], true);
  await untilDrawn(engine, [cloudView]);
  if (process.env.ORX_BENCH_TIMELINE) await timeline(engine.page, cdp, 5000);
  if (process.env.ORX_BENCH_PROFILE) await profile(cdp, 5000);
  for (let i = 0; i < runs; i += 1) await phase('images + cloud', engine, run, sessionId, results);

  await showViews(engine, [...imageViews, cloudView], false);
  await engine.page.getByText('No view is open').waitFor();
  await new Promise((resolve) => setTimeout(resolve, 2000));
  if (process.env.ORX_BENCH_PROFILE) await profile(cdp, 5000);
  for (let i = 0; i < runs; i += 1) await phase('hidden', engine, run, sessionId, results);

  console.log(`medians over ${runs} runs:`);
  for (const [name, medians] of results.medians()) console.log(`  ${name}: ${describe(medians)}`);
  if (engine.problems.length) console.log(`problems: ${engine.problems.join('; ')}`);
} finally {
  await engine?.close().catch(() => {});
  await run?.stop().catch(() => {});
  rmSync(work, { recursive: true, force: true });
}
