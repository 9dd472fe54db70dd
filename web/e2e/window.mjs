// The program in its own window (GTK + WebKitGTK) on a private X display (Xvfb), as a person meets it:
// the front end loads, connects to the simulated camera, switches the depth view on and a frame is drawn;
// the point cloud is opened, closed and opened again, and must be drawn each time (WebKitGTK cannot draw
// WebGL in a worker, so the page draws it itself, having tried a drawing worker at most once); then the
// recording preview page opens a recording, which its reader worker (under the page's own security
// policy) must read. The page is driven from inside by a script the program runs only when
// ORX_WINDOW_TEST_DIR is set; the window's own snapshots are checked for the frame, so a window that
// shows nothing fails. Exits 0 on success, 1 on a fault, 77 when the program or Xvfb is missing.
import { existsSync, mkdirSync, readFileSync, writeFileSync, copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { buildRecording } from './mcapFixtures.mjs';
import { startDisplay, xvfbPath as xvfb } from './display.mjs';
import { ProgramRun, freePort, programPath, skip, waitFor, webDir } from './program.mjs';
import {
  endWindowRun,
  pageUntil,
  startWindowProgram,
  windowCamera,
  windowRunFailed,
  windowScratch,
} from './windowProgram.mjs';

const artifacts = join(webDir, 'e2e', 'artifacts', 'window');
const camera = windowCamera;
// The whole run: two page loads and their checks; far above what a busy machine needs.
const runLimitMs = 240000;

/** One infrared picture of the simulated camera, as the camera sends it, for the recording the page opens. */
async function cameraJpegs(work, simDir) {
  const run = await new ProgramRun({ port: await freePort(), simDir, work }).ready();
  try {
    const boot = JSON.parse((await run.command('get_corvel_bootstrap')).text);
    const profile = (streamId) => boot.profiles.find((p) => p.streamId === streamId && p.previewSupport.supported);
    const request = {
      serial: camera,
      primaryStreamId: 1,
      primaryProfileIndex: profile(1).profileIndex,
      leftProfileIndex: profile(2).profileIndex,
      rightProfileIndex: profile(3).profileIndex,
    };
    const sessionId = JSON.parse((await run.command('start_live_session', { request })).text);
    const tokens = new Map();
    await waitFor('a frame of each eye', async () => {
      const reply = await run.command('poll_live_stream_frames', {
        sessionId,
        streamIds: [2, 3],
        activeStreamIds: [2, 3],
      });
      for (const frame of JSON.parse(reply.text)?.frames ?? []) tokens.set(frame.streamId, frame.token);
      return tokens.size === 2;
    });
    const bytes = async (streamId) => {
      const reply = await run.fetch('/ipc/get_live_stream_frame_bytes', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ sessionId, streamId, token: tokens.get(streamId) }),
      });
      if (reply.status !== 200) throw new Error(`stream ${streamId} frame: ${reply.status} ${await reply.text()}`);
      return new Uint8Array(await reply.arrayBuffer());
    };
    return { 2: await bytes(2), 3: await bytes(3) };
  } finally {
    await run.stop();
  }
}

/** Runs in the page (an async function body with `stage` and `origin`); answers JSON text. */
const driver = (recordingBase64) => `${pageUntil()}
const report = { stage, page: location.pathname };
try {
  if (location.pathname === '/') {
    // Every drawing worker the page starts, seen before the pane first opens.
    const sceneWorkers = [];
    window.Worker = new Proxy(window.Worker, {
      construct(target, args) {
        if (args[1] && args[1].name === 'scene.worker') sceneWorkers.push(String(args[0]));
        return Reflect.construct(target, args);
      },
    });
    await until('the shell', () =>
      document.querySelector('[data-testid="corvel-shell"]') && !document.querySelector('[data-testid="loading-overlay"]'));
    document.querySelector('[data-testid="device-menu"]').click();
    const connect = await until('the camera in the list', () =>
      document.querySelector('button[aria-label^="Connect: Dravolune Q218 ORX…${camera.slice(-8)}"]'));
    connect.click();
    await until('the camera connected', () =>
      document.querySelector('button[aria-label^="Connected: Dravolune Q218 ORX…${camera.slice(-8)}"]'));
    document.querySelector('[data-testid="device-menu"]').click();
    await until('the list closed', () => !document.querySelector('[data-testid="device-flyout"]'));
    (await until('the depth view switch', () => document.querySelector('[data-testid="toggle-pseudoColor"]'))).click();
    await until('a depth frame drawn', () =>
      document.querySelector('[data-testid="preview-card"][data-view="pseudoColor"] canvas[data-drawn="true"]'));
    const tab = [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim() === 'Point cloud');
    tab.click();
    const cloudSwitch = await until('the point cloud switch', () => document.querySelector('[data-testid="toggle-pointCloud"]'));
    const viewer = () => document.querySelector('[data-testid="point-cloud-viewer"]');
    // Points drawn, and the pane's own measure of clouds shown per second above zero.
    const drawnCloud = async (what) => {
      const shown = await until(what, () => {
        const v = viewer();
        const failure = v && v.querySelector('[data-testid="point-cloud-overlay"]');
        if (failure && /WebGL/.test(failure.textContent)) {
          throw new Error('the point cloud pane shows ' + JSON.stringify(failure.textContent));
        }
        return v && Number(v.dataset.drawnPoints) > 1000 && Number(v.dataset.rate) > 0 && v;
      });
      const canvas = shown.querySelector('canvas');
      // A canvas the page draws on keeps its WebGL context; one handed to a worker gives none here.
      let onPage = false;
      try {
        onPage = Boolean(canvas.getContext('webgl2') || canvas.getContext('webgl'));
      } catch {}
      return { drawnPoints: Number(shown.dataset.drawnPoints), rate: shown.dataset.rate, onPage };
    };
    cloudSwitch.click();
    const opened = await drawnCloud('the point cloud drawn');
    cloudSwitch.click();
    await until('the point cloud closed', () => !viewer());
    cloudSwitch.click();
    const reopened = await drawnCloud('the point cloud drawn again');
    const cloudBox = viewer().querySelector('canvas').getBoundingClientRect();
    report.cloud = {
      opened,
      reopened,
      sceneWorkers,
      box: { x: cloudBox.x, y: cloudBox.y, width: cloudBox.width, height: cloudBox.height },
    };
    // With both panes shown the depth pane has its final place.
    const canvas = document.querySelector('[data-testid="preview-card"][data-view="pseudoColor"] canvas[data-drawn="true"]');
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const colours = new Set();
    for (let i = 0; i < pixels.length; i += 4 * 97) colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    const box = canvas.getBoundingClientRect();
    report.frame = {
      width: canvas.width,
      height: canvas.height,
      colours: colours.size,
      box: { x: box.x, y: box.y, width: box.width, height: box.height },
      scale: devicePixelRatio,
    };
    report.navigate = '/mcap.html';
  } else if (location.pathname === '/mcap.html') {
    const input = await until('the file input', () => document.querySelector('[data-testid="mcap-file"]'));
    const bytes = Uint8Array.from(atob('${recordingBase64}'), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'window-check.mcap'));
    input.files = transfer.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    const failure = () => document.querySelector('[data-testid="mcap-error-text"]')?.textContent;
    await until('the recording indexed', () => {
      if (failure()) throw new Error('the preview page failed: ' + failure());
      return document.querySelector('[data-testid="mcap-summary"]');
    });
    report.preview = {
      counter: document.querySelector('[data-testid="mcap-frame-counter"]')?.textContent ?? null,
      frameSetId: await until('the first depth frame drawn', () =>
        document.querySelector('[data-testid="mcap-canvas-1"]')?.getAttribute('data-frame-set-id')),
    };
  }
} catch (error) {
  report.error = String(error) + (error && error.stack ? ' @ ' + error.stack : '');
}
return JSON.stringify(report);
`;

/** The RGBA pixels of a PNG as cairo writes it (8-bit RGB or RGBA, not interlaced). */
function decodePng(bytes) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString('latin1', offset + 4, offset + 8);
    const body = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error('unexpected PNG layout');
      channels = { 2: 3, 6: 4 }[body[9]];
      if (!channels) throw new Error(`unexpected PNG colour type ${body[9]}`);
    } else if (type === 'IDAT') data.push(body);
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 4);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i += 1) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = previous[i];
      const c = i >= channels ? previous[i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      line[i] = (line[i] + [0, a, b, (a + b) >> 1, paeth][filter]) & 0xff;
    }
    for (let x = 0; x < width; x += 1) {
      line.copy(out, (y * width + x) * 4, x * channels, x * channels + 3);
      out[(y * width + x) * 4 + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    previous = line;
  }
  return { width, height, rgba: out };
}

/** Distinct colours inside a box of the window's snapshot. */
function coloursIn(png, box) {
  const colours = new Set();
  const x0 = Math.max(0, Math.floor(box.x));
  const y0 = Math.max(0, Math.floor(box.y));
  const x1 = Math.min(png.width, Math.floor(box.x + box.width));
  const y1 = Math.min(png.height, Math.floor(box.y + box.height));
  for (let y = y0; y < y1; y += 3) {
    for (let x = x0; x < x1; x += 3) {
      const i = (y * png.width + x) * 4;
      colours.add((png.rgba[i] << 16) | (png.rgba[i + 1] << 8) | png.rgba[i + 2]);
    }
  }
  return colours.size;
}

/** The share of a box of the window's snapshot that shows the cloud's cyan points. */
function pointShare(png, box) {
  let points = 0;
  let all = 0;
  const x0 = Math.max(0, Math.floor(box.x));
  const y0 = Math.max(0, Math.floor(box.y));
  const x1 = Math.min(png.width, Math.floor(box.x + box.width));
  const y1 = Math.min(png.height, Math.floor(box.y + box.height));
  for (let y = y0; y < y1; y += 1) {
    for (let x = x0; x < x1; x += 1) {
      const i = (y * png.width + x) * 4;
      all += 1;
      if (png.rgba[i + 2] > 150 && png.rgba[i + 1] > 120 && png.rgba[i] < 120) points += 1;
    }
  }
  return all ? points / all : 0;
}

async function main() {
  if (!existsSync(programPath)) skip(`${programPath} is not built yet`);
  if (!existsSync(xvfb)) skip(`${xvfb} is missing (apt-get install xvfb)`);
  mkdirSync(artifacts, { recursive: true });
  const { work, simDir } = windowScratch('orx-window-');
  const testDir = join(work, 'window-test');
  mkdirSync(testDir);
  const jpegs = await cameraJpegs(work, simDir);
  const recording = await buildRecording({ frames: 3, jpegOf: (_, streamId) => jpegs[streamId] });
  writeFileSync(join(testDir, 'driver.js'), driver(Buffer.from(recording).toString('base64')));

  let display;
  let run;
  try {
    display = await startDisplay();
    const port = await freePort();
    run = startWindowProgram(display, { port, work, simDir, env: { ORX_WINDOW_TEST_DIR: testDir } });
    const program = run.child;
    const exit = await new Promise((resolve) => {
      const timer = setTimeout(() => {
        program.kill('SIGTERM');
        resolve('timed out');
      }, runLimitMs);
      program.on('exit', (code, signal) => {
        clearTimeout(timer);
        resolve(signal ?? code);
      });
    });
    const reportPath = join(testDir, 'report.jsonl');
    const stages = existsSync(reportPath)
      ? readFileSync(reportPath, 'utf8')
          .trim()
          .split('\n')
          .filter(Boolean)
          .map((line) => JSON.parse(line))
      : [];
    for (const n of [0, 1]) {
      const png = join(testDir, `stage-${n}.png`);
      if (existsSync(png)) copyFileSync(png, join(artifacts, `${n === 0 ? '01-live-depth' : '02-preview'}.png`));
    }
    console.log(`# window stages: ${JSON.stringify(stages)}`);
    if (exit !== 0) throw new Error(`the program ended with ${exit}`);
    const [live, preview] = stages;
    if (!live || live.error) throw new Error(`the live view in the window: ${live?.error ?? 'no answer'}`);
    // A drawn depth frame of the simulated scene has many colours; an empty or black pane has one or two.
    if (!(live.frame.colours > 20)) throw new Error(`the depth canvas holds ${live.frame.colours} colours`);
    const shot = decodePng(readFileSync(join(testDir, 'stage-0.png')));
    const inWindow = (box) => Object.fromEntries(Object.entries(box).map(([k, v]) => [k, v * live.frame.scale]));
    const seen = coloursIn(shot, inWindow(live.frame.box));
    console.log(`# depth pane: ${live.frame.colours} colours in the canvas, ${seen} in the window's snapshot`);
    if (!(seen > 200)) throw new Error(`the window shows ${seen} colours where the depth frame should be`);
    const { cloud } = live;
    for (const [when, drawn] of [
      ['opened', cloud.opened],
      ['opened again', cloud.reopened],
    ]) {
      console.log(
        `# point cloud ${when}: ${drawn.drawnPoints} points, ${drawn.rate} clouds/s, drawn on the page: ${drawn.onPage}`,
      );
      if (!drawn.onPage) throw new Error(`the point cloud ${when} is not drawn by the page, which alone can draw here`);
    }
    // WebKitGTK has no WebGL in workers: one drawing worker may be tried, and its failure remembered.
    if (cloud.sceneWorkers.length > 1)
      throw new Error(`the page started ${cloud.sceneWorkers.length} drawing workers that cannot draw here`);
    const share = pointShare(shot, inWindow(cloud.box));
    console.log(`# point cloud pane: ${(share * 100).toFixed(1)} % of it shows points in the window's snapshot`);
    if (!(share > 0.02)) throw new Error(`the window shows almost no points in the point cloud pane`);
    if (!preview || preview.error) throw new Error(`the preview page in the window: ${preview?.error ?? 'no answer'}`);
    // The fixture holds three frame sets, the first with id 100.
    if (preview.preview.frameSetId !== '100' || !/\/\s*3$/.test(preview.preview.counter ?? ''))
      throw new Error(`the preview page shows ${JSON.stringify(preview.preview)}`);
    console.log(
      `PASS: the window drew a depth frame and the point cloud, and previewed a recording; snapshots in ${artifacts}`,
    );
  } catch (error) {
    windowRunFailed(error, run);
  } finally {
    endWindowRun({ run, display, work });
  }
}

await main();
