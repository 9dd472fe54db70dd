// What the live-view benchmarks share: the program on the simulated camera, a page in one of two engines
// (Chromium through Playwright; WebKitGTK, the engine of the program's own window, through WebKitWebDriver
// and MiniBrowser on a private Xvfb display), the page driven from inside with plain DOM calls so both
// engines are driven alike, the panes' counters, the measured phases and their medians.
// Figures only, no pass or fail.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDisplay, xvfbPath } from '../e2e/display.mjs';
import { ProgramRun, freePort, openBrowser, waitFor } from '../e2e/program.mjs';
import { cpuSeconds, descendants, loadAverage } from './processes.mjs';

export const seconds = Number(process.env.ORX_BENCH_SECONDS ?? 10);
export const runs = Number(process.env.ORX_BENCH_RUNS ?? 3);
export const camera = 'ORX0000000000000001';
const driverPath = process.env.ORX_WEBKIT_DRIVER ?? '/usr/bin/WebKitWebDriver';
const miniBrowserPath = process.env.ORX_MINIBROWSER ?? '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
export const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN;
};
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The program (or another build of it) on one simulated camera, in a fresh folder below `work`. */
export async function startProgram(work, name = 'program', program = undefined) {
  const dir = join(work, name);
  const simDir = join(dir, 'sim');
  mkdirSync(simDir, { recursive: true });
  mkdirSync(join(dir, 'Downloads'));
  writeFileSync(join(simDir, `${camera}.toml`), '');
  const run = new ProgramRun({ port: await freePort(), simDir, work: dir, program });
  notBrowser(run.child.pid);
  return run.ready();
}

/** Chromium, headless, as the other browser runs open it. */
export async function openChromium(work) {
  const { chromium } = await import('playwright-core');
  const problems = [];
  const { context, page } = await openBrowser(chromium, join(work, 'chromium-profile'), problems);
  return {
    name: 'Chromium',
    page,
    problems,
    goto: (url) => page.goto(url),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    pids: () => descendants(process.pid).filter((pid) => !excluded.has(pid)),
    close: () => context.close(),
  };
}

// Processes of this node process that are no browser's: the programs and the displays.
const excluded = new Set();
export const notBrowser = (pid) => excluded.add(pid);

/**
 * WebKitGTK in MiniBrowser under automation, on its own Xvfb display, driven over the WebDriver protocol
 * on loopback. Scripts run in the page as function bodies; their answers come back as JSON.
 */
export async function openWebKit() {
  for (const path of [xvfbPath, driverPath, miniBrowserPath]) {
    if (!existsSync(path)) throw new Error(`${path} is missing (scripts/install-deps.sh installs it)`);
  }
  const { display, server } = await startDisplay();
  notBrowser(server.pid);
  const port = await freePort();
  const driver = spawn(driverPath, [`--port=${port}`, '--host=local'], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let driverErrors = '';
  driver.stderr.on('data', (chunk) => (driverErrors += chunk));
  const base = `http://127.0.0.1:${port}`;
  // The browser's processes seen so far (MiniBrowser, its web, network and GPU processes): when the session
  // is lost, which of them ended tells a crashed page from a crashed network process or browser.
  const seen = new Map();
  const look = () => {
    const pids = descendants(driver.pid);
    for (const pid of pids) if (!seen.has(pid)) seen.set(pid, processName(pid));
    return pids;
  };
  const lost = () => {
    const ended = [...seen].filter(([pid]) => !existsSync(`/proc/${pid}`)).map(([pid, name]) => `${name} ${pid}`);
    return `; browser processes ended: ${ended.join(', ') || 'none'}; browser output: ${driverErrors.slice(-2000)}`;
  };
  const call = async (method, path, body) => {
    const response = await fetch(`${base}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok) {
      const gone = reply.value?.error === 'invalid session id' ? lost() : '';
      throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(reply.value).slice(0, 500)}${gone}`);
    }
    return reply.value;
  };
  await waitFor('WebKitWebDriver to listen', async () => {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${driverErrors}`);
    return fetch(`${base}/status`).then(
      (r) => r.ok,
      () => false,
    );
  });
  const session = await call('POST', '/session', {
    capabilities: {
      alwaysMatch: {
        'webkitgtk:browserOptions': { binary: miniBrowserPath, args: ['--automation'] },
        timeouts: { script: 120000 },
      },
    },
  });
  const id = session.sessionId;
  look();
  await call('POST', `/session/${id}/window/rect`, { width: 1440, height: 900 });
  return {
    name: `WebKitGTK ${session.capabilities.browserVersion}`,
    problems: [],
    goto: (url) => call('POST', `/session/${id}/url`, { url }),
    evaluate: (fn, arg) =>
      call('POST', `/session/${id}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
          Promise.resolve((${fn})(arguments[0])).then(done, (e) => done({ pageError: String(e) }));`,
        args: [arg ?? null],
      }).then((value) => {
        if (value && typeof value === 'object' && 'pageError' in value) throw new Error(value.pageError);
        return value;
      }),
    pids: look,
    displayPid: server.pid,
    async close() {
      await call('DELETE', `/session/${id}`).catch(() => {});
      driver.kill('SIGTERM');
      server.kill('SIGTERM');
    },
  };
}

function processName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return 'process';
  }
}

/** Polls a page condition (a function of one argument run in the page) until it answers something true. */
export function untilInPage(engine, what, fn, arg) {
  return waitFor(what, () => engine.evaluate(fn, arg), 60000, 100);
}

/** Opens the program's page, connects the simulated camera and closes the device list. */
export async function connect(engine, run) {
  await engine.goto(run.url.href);
  await untilInPage(
    engine,
    'the shell',
    () =>
      !!document.querySelector('[data-testid="corvel-shell"]') &&
      !document.querySelector('[data-testid="loading-overlay"]'),
  );
  await engine.evaluate(() => document.querySelector('[data-testid="device-menu"]').click());
  await untilInPage(engine, 'the camera in the list', () => {
    const button = document.querySelector('button[aria-label^="Connect: Dravolune Q218"]');
    button?.click();
    return !!button;
  });
  await untilInPage(
    engine,
    'the camera connected',
    () => !!document.querySelector('button[aria-label^="Connected: "]'),
  );
  await engine.evaluate(() => document.querySelector('[data-testid="device-menu"]').click());
  await untilInPage(engine, 'the list closed', () => !document.querySelector('[data-testid="device-flyout"]'));
}

export const imageViews = [
  ['Pseudo colour', 'pseudoColor'],
  ['Left IR', 'left'],
  ['Right IR', 'right'],
];
export const cloudView = ['Point cloud', 'pointCloud'];

/** Shows or hides views by their switches (a switch already in the wanted state is left alone). */
export async function showViews(engine, views, shown) {
  for (const [tab, view] of views) {
    await engine.evaluate(
      ({ tab: name, view: id, on }) => {
        [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim() === name)?.click();
        return new Promise((resolve) =>
          requestAnimationFrame(() => {
            const toggle = document.querySelector(`[data-testid="toggle-${id}"]`);
            if (toggle && (toggle.getAttribute('aria-checked') === 'true') !== on) toggle.click();
            resolve(!!toggle);
          }),
        );
      },
      { tab, view, on: shown },
    );
    await untilInPage(
      engine,
      `the ${view} switch ${shown ? 'on' : 'off'}`,
      ({ view: id, on }) =>
        (document.querySelector(`[data-testid="toggle-${id}"]`)?.getAttribute('aria-checked') === 'true') === on,
      { view, on: shown },
    );
  }
}

/** Waits for a drawn picture in each image pane, and for drawn clouds when the cloud is shown. */
export async function untilDrawn(engine, views) {
  for (const [, view] of views) {
    if (view === 'pointCloud') {
      await untilInPage(
        engine,
        'a drawn point cloud',
        () => Number(document.querySelector('[data-testid="point-cloud-viewer"]')?.dataset.frames ?? 0) > 0,
      );
    } else {
      await untilInPage(
        engine,
        `a drawn ${view} picture`,
        (id) => !!document.querySelector(`[data-view="${id}"] canvas[data-drawn="true"]`),
        view,
      );
    }
  }
  await pause(2000);
}

/**
 * The live session the page shows, from the addresses of its frame requests (the page's list of timed
 * resources is emptied first: once full it takes no new ones).
 */
export async function pageSession(engine) {
  await engine.evaluate(() => performance.clearResourceTimings());
  return untilInPage(engine, 'a frame request of the page', () => {
    for (const entry of performance.getEntriesByType('resource').reverse()) {
      const match = new URL(entry.name).pathname.match(/^\/orxframe\/(\d+)\//);
      if (match) return match[1];
    }
    return null;
  });
}

/** Pictures drawn per image pane, and the point-cloud viewer's drawn and requested clouds. */
export const counters = (engine) =>
  engine.evaluate(() => {
    const out = {};
    for (const card of document.querySelectorAll('[data-testid="preview-card"]')) {
      if (card.dataset.view === 'pointCloud') continue;
      out[card.dataset.view] = Number(card.querySelector('canvas')?.dataset.draws ?? 0);
    }
    const viewer = document.querySelector('[data-testid="point-cloud-viewer"]');
    if (viewer) {
      out.cloud = Number(viewer.dataset.frames ?? 0);
      out.cloudRequests = Number(viewer.dataset.requests ?? 0);
      out.cloudCountedAt = Number(viewer.dataset.countedAt ?? Number.NaN);
    }
    return out;
  });

async function emittedFrameSets(run, sessionId) {
  const { status, text } = await run.command('get_live_session_statistics', { sessionId });
  return status === 200 ? Number(JSON.parse(text).emittedFrameSets) : NaN;
}

/** Figures per phase over the runs, and their medians. */
export class Results {
  constructor() {
    this.phases = new Map(); // phase -> figure -> values over the runs
  }

  record(phaseName, figures) {
    if (!this.phases.has(phaseName)) this.phases.set(phaseName, new Map());
    const phase = this.phases.get(phaseName);
    for (const [name, value] of Object.entries(figures)) {
      if (!phase.has(name)) phase.set(name, []);
      phase.get(name).push(value);
    }
  }

  medians() {
    return new Map(
      [...this.phases].map(([name, figures]) => [
        name,
        Object.fromEntries([...figures].map(([key, values]) => [key, median(values)])),
      ]),
    );
  }
}

/** One measured stretch of `seconds`: the counters' rates, the camera's rate, CPU and load. */
export async function phase(name, engine, run, sessionId, results) {
  const browserCpu = () => engine.pids().reduce((sum, pid) => sum + cpuSeconds(pid), 0);
  const before = await counters(engine);
  const emittedBefore = await emittedFrameSets(run, sessionId);
  const programBefore = cpuSeconds(run.child.pid);
  const browserBefore = browserCpu();
  const displayBefore = engine.displayPid ? cpuSeconds(engine.displayPid) : 0;
  const started = Date.now();
  await pause(seconds * 1000);
  const elapsed = (Date.now() - started) / 1000;
  const after = await counters(engine);
  const cameraRate = ((await emittedFrameSets(run, sessionId)) - emittedBefore) / elapsed;
  const figures = {
    camera: cameraRate,
    programCpu: (cpuSeconds(run.child.pid) - programBefore) / elapsed,
    browserCpu: (browserCpu() - browserBefore) / elapsed,
    load: Number(loadAverage().split(' ')[0]),
  };
  if (engine.displayPid) figures.displayCpu = (cpuSeconds(engine.displayPid) - displayBefore) / elapsed;
  // The viewer refreshes its counts once a second: they are divided by the time between the two refreshes
  // read, which can be up to a second longer or shorter than the stretch measured here.
  const { cloudCountedAt: countedAfter, ...counted } = after;
  const cloudElapsed = (countedAfter - before.cloudCountedAt) / 1000;
  for (const [view, count] of Object.entries(counted)) {
    const window = view.startsWith('cloud') && cloudElapsed > 0 ? cloudElapsed : elapsed;
    figures[view] = (count - (before[view] ?? 0)) / window;
  }
  results.record(name, figures);
  console.log(`${engine.name} ${name}: ${describe(figures)}`);
}

export function describe(f) {
  const panes = ['pseudoColor', 'left', 'right']
    .filter((view) => view in f)
    .map((view) => `${view} ${f[view].toFixed(1)}/s`);
  const cloud = 'cloud' in f ? [`cloud ${f.cloud.toFixed(1)}/s of ${f.cloudRequests.toFixed(1)} requested`] : [];
  const shown = [...panes, ...cloud].join(', ') || 'no pane';
  const display = 'displayCpu' in f ? `; display CPU ${f.displayCpu.toFixed(2)} s/s` : '';
  return (
    `${shown} (camera ${f.camera.toFixed(1)} frame sets/s); program CPU ${f.programCpu.toFixed(2)} s/s; ` +
    `browser CPU ${f.browserCpu.toFixed(2)} s/s${display}; load ${f.load.toFixed(1)}`
  );
}

/** Starts a recording of the page's session and waits until it has written a frame set. */
export async function startRecording(run, sessionId) {
  await run.call('start_recording', { request: { sessionId, serial: camera, destination: null } });
  await waitFor('a recorded frame set', async () => {
    const status = await run.call('get_recording_status', { sessionId });
    if (status?.error) throw new Error(`the recording failed: ${status.error}`);
    return status && Number(status.writtenFrameSets) > 0;
  });
}

/** Stops the recording; answers where it was written. */
export async function stopRecording(run, sessionId) {
  const status = await run.call('stop_recording', { sessionId });
  return status?.destination ?? null;
}
