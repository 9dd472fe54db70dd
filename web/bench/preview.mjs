// Recording-preview benchmark: the preview page in Chromium, served by the program, against a real recording.
// The recording is made by the program itself on the simulated camera (ORX_BENCH_FRAMES frame sets, 300 by
// default, about 20 s; the simulated camera has calibration, so every frame set carries its point cloud and
// the chunks hold point clouds beside the images) unless ORX_BENCH_RECORDING names an existing .mcap file.
// Each of ORX_BENCH_RUNS rounds (3 by default) measures, one after the other on the same file:
//   - the baseline: Node reading the file once, every chunk read whole and its CRC-32 checked (zlib);
//   - opening in the page: from choosing the file to the frame-set count shown (indexing with CRC checks),
//     and to the first frame drawn;
//     with the CPU seconds the browser's processes spent on it beside Node's for its read (figures that a
//     loaded machine disturbs far less than the times);
//   - playback at 1x from the first frame to the last: frame sets drawn per second;
//   - the memory of the browser's processes from choosing the file to the end of playback: the peak of their
//     proportional sum (PSS: shared pages split among the processes that map them) and of their own
//     anonymous memory, beside the same figures just before the file is chosen.
// A page that shows an error or crashes ends the run with that problem.
// ORX_BENCH_SCREENSHOT names a PNG that shows the page after the last round's playback.
// Prints every round, then the medians and the ratio of opening to the baseline. Figures only, no pass or fail.
import { openSync, closeSync, readSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32 } from 'node:zlib';
import { McapIndexedReader } from '@mcap/core';
import { chromium } from 'playwright-core';
import { ProgramRun, freePort, openBrowser, waitFor, watchPage } from '../e2e/program.mjs';
import { cpuSeconds, descendants, loadAverage, memoryMb, processKind } from './processes.mjs';

const rounds = Number(process.env.ORX_BENCH_RUNS ?? 3);
const frameSets = Number(process.env.ORX_BENCH_FRAMES ?? 300);
const camera = 'ORX0000000000000001';
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** The file through a descriptor, for the summary. */
function fileReadable(fd, size) {
  return {
    size: async () => BigInt(size),
    read: async (offset, length) => {
      const buffer = Buffer.allocUnsafe(Number(length));
      readSync(fd, buffer, 0, buffer.length, Number(offset));
      return new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.length);
    },
  };
}

/** Node reading every chunk of the recording once and checking its CRC; answers milliseconds. */
async function nodeBaseline(path) {
  const started = performance.now();
  const cpuBefore = process.cpuUsage();
  const size = statSync(path).size;
  const fd = openSync(path, 'r');
  try {
    const reader = await McapIndexedReader.Initialize({ readable: fileReadable(fd, size) });
    const chunks = [...reader.chunkIndexes].sort((a, b) => Number(a.chunkStartOffset - b.chunkStartOffset));
    let buffer = Buffer.allocUnsafe(0);
    for (const chunk of chunks) {
      const length = Number(chunk.chunkLength);
      if (buffer.length < length) buffer = Buffer.allocUnsafe(length);
      readSync(fd, buffer, 0, length, Number(chunk.chunkStartOffset));
      // Chunk record: opcode, length, start, end, uncompressed size, CRC, compression, records.
      const expected = buffer.readUInt32LE(1 + 8 + 8 + 8 + 8);
      const compression = buffer.readUInt32LE(1 + 8 + 8 + 8 + 8 + 4);
      const recordsAt = 1 + 8 + 8 + 8 + 8 + 4 + 4 + compression + 8;
      const actual = crc32(buffer.subarray(recordsAt, length));
      if (expected !== 0 && actual !== expected) throw new Error(`chunk CRC mismatch at ${chunk.chunkStartOffset}`);
    }
    const cpu = process.cpuUsage(cpuBefore);
    nodeBaseline.cpu = (cpu.user + cpu.system) / 1e6;
    return performance.now() - started;
  } finally {
    closeSync(fd);
  }
}

async function record(run, context) {
  const page = await context.newPage();
  const started = page.waitForResponse((response) => response.url().endsWith('/ipc/start_live_session'));
  await page.goto(run.url.href);
  await page.getByTestId('loading-overlay').waitFor({ state: 'detached' });
  await page.getByTestId('device-menu').click();
  await page.getByRole('button', { name: 'Connect: Dravolune Q218 ORX…00000001' }).click();
  const sessionId = JSON.parse(await (await started).text());
  const command = async (name, args) => {
    const reply = await run.command(name, args);
    if (reply.status !== 200) throw new Error(`${name} answered ${reply.status}: ${reply.text}`);
    return JSON.parse(reply.text);
  };
  // Under load the session may not have a strict frame set yet: a recording starts once one is there.
  await waitFor(
    'the recording started',
    async () => {
      const reply = await run.command('start_recording', { request: { sessionId, serial: camera, destination: null } });
      if (reply.status === 200) return true;
      if (reply.text.includes('RECORDING_FRAME_SET_UNAVAILABLE')) return false;
      throw new Error(`start_recording answered ${reply.status}: ${reply.text}`);
    },
    60000,
    100,
  );
  await waitFor(
    `${frameSets} recorded frame sets`,
    async () => Number((await command('get_recording_status', { sessionId }))?.writtenFrameSets ?? 0) >= frameSets,
    600000,
    200,
  );
  const status = await command('stop_recording', { sessionId });
  await page.close();
  return status.destination;
}

const work = mkdtempSync(join(tmpdir(), 'orx-preview-bench-'));
let run;
let context;
try {
  const simDir = join(work, 'sim');
  mkdirSync(simDir);
  mkdirSync(join(work, 'Downloads'));
  writeFileSync(join(simDir, `${camera}.toml`), '');
  run = await new ProgramRun({ port: await freePort(), simDir, work }).ready();
  const problems = [];
  ({ context } = await openBrowser(chromium, join(work, 'profile'), problems));
  const path = process.env.ORX_BENCH_RECORDING ?? (await record(run, context));
  const size = statSync(path).size;
  console.log(
    `recording ${path} (${(size / 1e6).toFixed(1)} MB, ${process.env.ORX_BENCH_RECORDING ? 'given' : 'made by the program on the simulated camera'}); load average ${loadAverage()}`,
  );

  // The launch token opens the session for the preview page as well.
  await context.pages()[0].goto(run.url.href);
  const results = [];
  for (let round = 1; round <= rounds; round += 1) {
    // A fresh page each round: nothing of the previous recording stays in it.
    const page = await context.newPage();
    page.on('crash', () => problems.push(`round ${round}: the page crashed`));
    watchPage(page, problems);
    await page.goto(`${run.origin}/mcap.html`);
    const frameId = () => page.getByTestId('mcap-canvas-1').getAttribute('data-frame-set-id');
    // Warm the page cache for both readers alike.
    await nodeBaseline(path);
    const baseline = await nodeBaseline(path);

    const browserPids = () => descendants(process.pid).filter((pid) => pid !== run.child.pid);
    const idleEach = new Map();
    const idle = memoryMb(browserPids(), idleEach);
    const peak = { ...idle };
    // With ORX_BENCH_VERBOSE, the growth of each process's own memory is printed after the round.
    const peakEach = new Map(idleEach);
    const sampler = setInterval(() => {
      const each = new Map();
      const now = memoryMb(browserPids(), each);
      for (const [pid, anon] of each) peakEach.set(pid, Math.max(peakEach.get(pid) ?? 0, anon));
      peak.pss = Math.max(peak.pss, now.pss);
      peak.anon = Math.max(peak.anon, now.anon);
      peak.rss = Math.max(peak.rss, now.rss);
    }, 100);
    // A shown error or a crash ends the round at once instead of waiting for a frame that cannot come.
    const failed = async () => {
      if (page.isClosed()) throw new Error(`round ${round}: the page closed or crashed`);
      const error = page.getByTestId('mcap-error-text');
      if (await error.count()) throw new Error(`round ${round}: the page shows "${await error.textContent()}"`);
      return false;
    };
    const browserCpu = () => browserPids().reduce((sum, pid) => sum + cpuSeconds(pid), 0);
    const cpuBefore = browserCpu();
    const chosen = performance.now();
    await page.getByTestId('mcap-file').setInputFiles(path);
    await waitFor(
      'the frame-set count',
      async () => (await page.getByTestId('mcap-summary').count()) > 0 || (await failed()),
      900000,
      20,
    );
    const opened = performance.now() - chosen;
    const openCpu = browserCpu() - cpuBefore;
    const baselineCpu = nodeBaseline.cpu;
    if (process.env.ORX_BENCH_VERBOSE) console.log(`round ${round}: opened after ${opened.toFixed(0)} ms`);
    const list = await page.evaluate(() => document.querySelector('[data-testid="mcap-frame-counter"]')?.textContent);
    const count = Number(/\/\s*(\d+)/.exec(list)?.[1] ?? 0);
    await waitFor('the first frame drawn', async () => (await frameId()) !== null || (await failed()), 900000, 20);
    const firstFrame = performance.now() - chosen;

    // Playback at 1x from the first frame: frame sets drawn per second until the last.
    await page.evaluate(() => {
      window.__drawn = [];
      const canvas = document.querySelector('[data-testid="mcap-canvas-1"]');
      new MutationObserver(() => window.__drawn.push([performance.now(), canvas.dataset.frameSetId])).observe(canvas, {
        attributes: true,
        attributeFilter: ['data-frame-set-id'],
      });
    });
    const span = await page.evaluate(() => {
      const time = document.querySelector('[data-testid="mcap-time"]')?.textContent ?? '';
      return Number(/\/\s*([\d.]+)/.exec(time)?.[1] ?? 0);
    });
    const played = await page.evaluate(() => performance.now());
    await page.getByTestId('mcap-play').click();
    await waitFor(
      'the last frame set drawn',
      async () =>
        ((await page.getByTestId('mcap-frame-counter').textContent()).endsWith(`${count} / ${count}`) &&
          (await page.getByTestId('mcap-frame-id').textContent()).endsWith(`: ${await frameId()}`)) ||
        (await failed()),
      900000,
      50,
    );
    clearInterval(sampler);
    if (process.env.ORX_BENCH_VERBOSE) {
      const growth = [...peakEach]
        .map(([pid, anon]) => [pid, processKind(pid), anon - (idleEach.get(pid) ?? 0)])
        .sort((a, b) => b[2] - a[2])
        .slice(0, 5);
      console.log(
        `round ${round}: own memory growth by process ${growth.map(([pid, kind, mb]) => `${pid} ${kind} +${mb.toFixed(0)} MB`).join(', ')}`,
      );
    }
    const drawn = await page.evaluate(() => window.__drawn);
    const distinct = drawn.filter((entry, i) => i === 0 || entry[1] !== drawn[i - 1][1]);
    const elapsed = (distinct.at(-1)?.[0] ?? played) - played;
    const rate = elapsed > 0 ? (distinct.length * 1000) / elapsed : 0;
    const recorded = span > 0 ? (count - 1) / span : 0;
    results.push({
      baseline,
      opened,
      openCpu,
      baselineCpu,
      firstFrame,
      rate,
      recorded,
      pss: peak.pss,
      anon: peak.anon,
      rss: peak.rss,
    });
    console.log(
      `round ${round}: Node read + CRC ${baseline.toFixed(0)} ms; page opened ${opened.toFixed(0)} ms (${(opened / baseline).toFixed(2)}x), ` +
        `CPU ${openCpu.toFixed(2)} s against Node's ${baselineCpu.toFixed(2)} s (${(openCpu / baselineCpu).toFixed(2)}x), ` +
        `first frame ${firstFrame.toFixed(0)} ms; ${count} frame sets; playback 1x ${rate.toFixed(1)} frame sets/s of ${recorded.toFixed(1)} recorded; ` +
        `browser memory peak PSS ${peak.pss.toFixed(0)} MB, own ${peak.anon.toFixed(0)} MB, RSS sum ${peak.rss.toFixed(0)} MB ` +
        `(before choosing the file ${idle.pss.toFixed(0)} / ${idle.anon.toFixed(0)} / ${idle.rss.toFixed(0)}); load average ${loadAverage()}`,
    );
    if (process.env.ORX_BENCH_SCREENSHOT) await page.screenshot({ path: process.env.ORX_BENCH_SCREENSHOT });
    await page.close();
  }
  const pick = (key) => median(results.map((result) => result[key]));
  console.log(
    `median of ${results.length}: Node ${pick('baseline').toFixed(0)} ms; open ${pick('opened').toFixed(0)} ms; ` +
      `ratio ${median(results.map((r) => r.opened / r.baseline)).toFixed(2)}x; ` +
      `CPU ${pick('openCpu').toFixed(2)} s against Node's ${pick('baselineCpu').toFixed(2)} s ` +
      `(${median(results.map((r) => r.openCpu / r.baselineCpu)).toFixed(2)}x); first frame ${pick('firstFrame').toFixed(0)} ms; ` +
      `playback ${pick('rate').toFixed(1)} of ${pick('recorded').toFixed(1)} frame sets/s; ` +
      `memory peak PSS ${pick('pss').toFixed(0)} MB, own ${pick('anon').toFixed(0)} MB, RSS sum ${pick('rss').toFixed(0)} MB`,
  );
  if (problems.length) console.log(`problems: ${problems.join('; ')}`);
} finally {
  await context?.close().catch(() => {});
  await run?.stop().catch(() => {});
  if (!process.env.ORX_BENCH_KEEP) rmSync(work, { recursive: true, force: true });
  else console.log(`kept ${work}`);
}
