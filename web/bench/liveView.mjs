// Live-view benchmark: three image panes in Chromium against the program on the simulated camera for
// ORX_BENCH_SECONDS (30 by default), then the same time with every pane hidden. Prints, per phase: pictures
// drawn per second per pane, program CPU and browser CPU (seconds of CPU per second of live view), and the
// JS heap after a garbage collection before and after the phase. Figures only, no pass or fail.
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { ProgramRun, freePort, openBrowser, programPath } from '../e2e/program.mjs';

const seconds = Number(process.env.ORX_BENCH_SECONDS ?? 30);
const ticks = 100; // clock ticks per second of /proc/<pid>/stat

function cpuSeconds(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / ticks;
  } catch {
    return 0;
  }
}

/** Every process below `root` (the browser's processes are children of this node process). */
function descendants(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = Number(readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // the process ended meanwhile
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      found.push(child);
      walk(child);
    }
  };
  walk(root);
  return found;
}

async function heapMb(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize / (1024 * 1024);
}

const draws = (page) =>
  page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[data-testid="preview-card"]')].map((card) => [
        card.dataset.view,
        Number(card.querySelector('canvas')?.dataset.draws ?? 0),
      ]),
    ),
  );

async function phase(name, page, cdp, run) {
  const browserPids = () => descendants(process.pid).filter((pid) => pid !== run.child.pid);
  const heapBefore = await heapMb(cdp);
  const drawsBefore = await draws(page);
  const programBefore = cpuSeconds(run.child.pid);
  const browserBefore = browserPids().reduce((sum, pid) => sum + cpuSeconds(pid), 0);
  const started = Date.now();
  await page.waitForTimeout(seconds * 1000);
  const elapsed = (Date.now() - started) / 1000;
  const drawsAfter = await draws(page);
  const program = (cpuSeconds(run.child.pid) - programBefore) / elapsed;
  const browser = (browserPids().reduce((sum, pid) => sum + cpuSeconds(pid), 0) - browserBefore) / elapsed;
  const heapAfter = await heapMb(cdp);
  const perPane = Object.entries(drawsAfter)
    .map(([view, count]) => `${view} ${((count - (drawsBefore[view] ?? 0)) / elapsed).toFixed(1)}/s`)
    .join(', ');
  console.log(
    `${name}: ${elapsed.toFixed(1)} s; pictures drawn: ${perPane || 'no pane'}; program CPU ${program.toFixed(2)} s/s; ` +
      `browser CPU ${browser.toFixed(2)} s/s; JS heap ${heapBefore.toFixed(1)} MB before, ${heapAfter.toFixed(1)} MB after`,
  );
}

const work = mkdtempSync(join(tmpdir(), 'orx-live-bench-'));
let run;
let context;
try {
  const simDir = join(work, 'sim');
  mkdirSync(simDir);
  mkdirSync(join(work, 'Downloads'));
  writeFileSync(join(simDir, 'ORX0000000000000001.toml'), '');
  console.log(
    `program ${programPath}; ${seconds} s per phase; load average ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`,
  );
  run = await new ProgramRun({ port: await freePort(), simDir, work }).ready();
  const problems = [];
  ({ context } = await openBrowser(chromium, join(work, 'profile'), problems));
  const page = context.pages()[0];
  const cdp = await context.newCDPSession(page);
  await page.goto(run.url.href);
  await page.getByTestId('loading-overlay').waitFor({ state: 'detached' });
  await page.getByTestId('device-menu').click();
  await page.getByRole('button', { name: 'Connect: Dravolune Q218 ORX00000000' }).click();
  await page.keyboard.press('Escape');
  const toggle = async (tab, view) => {
    await page.getByRole('tab', { name: tab }).click();
    await page.getByTestId(`toggle-${view}`).click();
  };
  await toggle('Pseudo colour', 'pseudoColor');
  await toggle('Left IR', 'left');
  await toggle('Right IR', 'right');
  for (const view of ['pseudoColor', 'left', 'right']) {
    await page.locator(`[data-view="${view}"] canvas[data-drawn="true"]`).waitFor({ timeout: 20000 });
  }
  await page.waitForTimeout(2000);
  if (process.env.ORX_BENCH_PROFILE) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.start');
    await page.waitForTimeout(5000);
    const { profile } = await cdp.send('Profiler.stop');
    const self = new Map();
    const dt = profile.timeDeltas;
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    profile.samples.forEach((id, i) => {
      const n = byId.get(id);
      const key = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0));
    });
    const total = [...self.values()].reduce((a, b) => a + b, 0);
    for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25))
      console.log(`${((v / total) * 100).toFixed(1)}% ${k}`);
  }
  await phase('three panes shown', page, cdp, run);
  await toggle('Pseudo colour', 'pseudoColor');
  await toggle('Left IR', 'left');
  await toggle('Right IR', 'right');
  await page.getByText('No view is open').waitFor();
  await page.waitForTimeout(2000);
  await phase('panes hidden', page, cdp, run);
  if (problems.length) console.log(`problems: ${problems.join('; ')}`);
} finally {
  await context?.close().catch(() => {});
  await run?.stop().catch(() => {});
  rmSync(work, { recursive: true, force: true });
}
