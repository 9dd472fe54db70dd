// The point-cloud viewer and the recording preview page in Debian's Chromium with software WebGL
// (SwiftShader), against the real program (`--no-window`) on the simulated camera, under the program's own
// security policy. Exits 0 when every step passes, 1 on a fault, 77 (skipped) without the program.
// `--bench` also records 20 s and prints the figures of the viewer and the preview page.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { McapIndexedReader, TempBuffer } from '@mcap/core';
import protobuf from 'protobufjs';
import 'protobufjs/ext/descriptor.js';
import { chromium } from 'playwright-core';
import { buildRecording } from './mcapFixtures.mjs';
import {
  ProgramRun,
  SKIP,
  chromiumPath,
  freePort,
  hangGuardMs,
  openBrowser,
  programPath,
  servesFrontEnd,
  skip,
  waitFor as waitUntil,
  watchPage,
  webDir,
} from './program.mjs';

const bench = process.argv.includes('--bench');
const artifacts = join(webDir, 'e2e', 'artifacts', 'viewer');
const camera = 'ORX0000000000000001';

// The viewer's attributes change with every cloud, so they are looked at more often than the shared default.
const waitFor = (what, predicate, timeoutMs = hangGuardMs, intervalMs = 25) =>
  waitUntil(what, predicate, timeoutMs, intervalMs);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

/** The frame sets of a recording as an independent reader sees them: id and device time, by publish time. */
async function recordedFrameSets(path) {
  const reader = await McapIndexedReader.Initialize({ readable: new TempBuffer(new Uint8Array(readFileSync(path))) });
  const channel = [...reader.channelsById.values()].find((c) => c.topic === '/velnor/frame_sets');
  const schema = reader.schemasById.get(channel.schemaId);
  const type = protobuf.Root.fromDescriptor(schema.data).lookupType(schema.name);
  const list = [];
  for await (const message of reader.readMessages({ topics: ['/velnor/frame_sets'], validateCrcs: true })) {
    const record = type.toObject(type.decode(message.data), { longs: String });
    list.push({ id: record.frameSetId, deviceUs: BigInt(record.deviceTimestampUs), publish: message.publishTime });
  }
  return list.sort((a, b) =>
    a.publish === b.publish ? Number(BigInt(a.id) - BigInt(b.id)) : a.publish < b.publish ? -1 : 1,
  );
}

/** Share of a screenshot's pixels that are the points' cyan rather than the dark background. */
async function cyanShare(page, png) {
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    let cyan = 0;
    for (let i = 0; i < pixels.length; i += 4)
      if (pixels[i + 2] > 150 && pixels[i + 1] > 120 && pixels[i] < 120) cyan += 1;
    return cyan / (pixels.length / 4);
  }, png.toString('base64'));
}

/** The live page's point-cloud viewer, and what the page has asked the program for so far. */
class LiveViewer {
  constructor(page) {
    this.page = page;
    this.viewer = page.getByTestId('point-cloud-viewer');
    this.cloudRequests = [];
    this.cloudAnswers = [];
    this.polls = 0;
    page.on('response', (response) => {
      if (/\/orxframe\/\d+\/pointcloud\?/.test(response.url()) && response.status() === 200)
        this.cloudAnswers.push(response.url());
    });
    page.on('request', (request) => {
      const url = request.url();
      if (/\/orxframe\/\d+\/pointcloud\?/.test(url)) this.cloudRequests.push({ at: Date.now(), url });
      if (url.endsWith('/ipc/poll_live_frame_set')) this.polls += 1;
    });
  }

  data(name) {
    return this.viewer.getAttribute(`data-${name}`);
  }

  canvas() {
    return this.viewer.locator('canvas');
  }

  async laterPolls(count) {
    const target = this.polls + count;
    await waitFor(`${count} more frame-set polls`, () => this.polls >= target);
  }

  setCap(cap) {
    return this.page.getByTestId('point-cloud-fps-cap').selectOption(String(cap));
  }
}

/** Connects the simulated camera and switches the point cloud on; answers the live session's id. */
async function connectCamera(run, live) {
  const { page, viewer } = live;
  const started = page.waitForResponse((response) => response.url().endsWith('/ipc/start_live_session'));
  await page.goto(run.url.href);
  await page.getByTestId('loading-overlay').waitFor({ state: 'detached' });
  await page.evaluate(() => performance.setResourceTimingBufferSize(100000));
  await page.getByTestId('device-menu').click();
  await page.getByRole('button', { name: 'Connect: Dravolune Q218 ORX…00000001' }).click();
  await page.keyboard.press('Escape');
  // No pane shows until the user switches a view on; the point cloud alone fills the grid.
  await page.getByRole('tab', { name: 'Point cloud' }).click();
  await page.getByTestId('toggle-pointCloud').click();
  const sessionId = JSON.parse(await (await started).text());
  // Where the workspace shows only the views the user switched on, switch the point cloud on.
  const tab = page.getByRole('tab', { name: 'Point cloud' });
  await waitFor('the viewer or its switch', async () => (await viewer.count()) > 0 || (await tab.count()) > 0);
  if ((await viewer.count()) === 0) {
    await tab.click();
    await page.getByTestId('toggle-pointCloud').click();
  }
  await waitFor('a drawn cloud', async () => Number(await live.data('drawn-points')) > 1000);
  // Automatic fit happens with the first cloud of the session; a second cloud shows it settled.
  const first = await live.data('frame-set-id');
  await waitFor('a second cloud', async () => (await live.data('frame-set-id')) !== first);
  const png = await live.canvas().screenshot({ path: join(artifacts, '01-point-cloud.png') });
  await page.screenshot({ path: join(artifacts, '02-workspace.png') });
  const share = await cyanShare(page, png);
  if (share < 0.02) throw new Error(`the canvas shows almost no points (${(share * 100).toFixed(2)} % cyan)`);
  console.log(`# ${(share * 100).toFixed(1)} % of the canvas shows points`);
  return sessionId;
}

async function turnByDragging(live) {
  const { page } = live;
  const box = await live.canvas().boundingBox();
  const before = await live.canvas().screenshot();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 160, box.y + box.height / 2 + 40, { steps: 8 });
  await page.mouse.up();
  const frame = await live.data('frame-set-id');
  await waitFor('another cloud after the drag', async () => (await live.data('frame-set-id')) !== frame);
  const after = await live.canvas().screenshot({ path: join(artifacts, '03-turned.png') });
  if (before.equals(after)) throw new Error('the view did not change under the mouse');
}

/**
 * Closes the pane and opens it again a few times: each opening shows the cloud again in the page's one canvas,
 * drawn by the one drawing worker the page started.
 */
async function reopenThePane(live) {
  const { page } = live;
  const sceneWorkers = [];
  page.on('worker', (worker) => {
    if (/scene\.worker/.test(worker.url())) sceneWorkers.push(worker.url());
  });
  await page.evaluate(() => {
    document.querySelector('[data-testid="point-cloud-viewer"] canvas').dataset.firstOpening = 'true';
  });
  for (let opening = 1; opening <= 3; opening += 1) {
    await page.getByTestId('toggle-pointCloud').click();
    await live.viewer.waitFor({ state: 'detached' });
    const parked = await page.evaluate(() => document.querySelectorAll('canvas.point-cloud-canvas').length);
    if (parked !== 0) throw new Error(`${parked} point-cloud canvases stay in the page with the pane closed`);
    await page.getByTestId('toggle-pointCloud').click();
    await waitFor('a drawn cloud in the opened pane', async () => Number(await live.data('drawn-points')) > 1000);
    const first = await live.data('frame-set-id');
    await waitFor('a second cloud', async () => (await live.data('frame-set-id')) !== first);
  }
  if ((await live.canvas().getAttribute('data-first-opening')) !== 'true')
    throw new Error('the opened pane shows another canvas than the first opening');
  const png = await live.canvas().screenshot({ path: join(artifacts, '03b-reopened.png') });
  const share = await cyanShare(page, png);
  if (share < 0.02) throw new Error(`the reopened pane shows almost no points (${(share * 100).toFixed(2)} % cyan)`);
  if (sceneWorkers.length > 0) throw new Error(`reopening started ${sceneWorkers.length} more drawing workers`);
  console.log(`# reopened 3 times: ${(share * 100).toFixed(1)} % of the same canvas shows points`);
}

async function capTheRate(live, cap, figures) {
  const { page } = live;
  await live.setCap(cap);
  await live.laterPolls(5);
  const framesBefore = Number(await live.data('frames'));
  const measuredFrom = Date.now();
  const from = await page.evaluate(() => performance.now());
  await waitFor('three seconds of requests', async () => (await page.evaluate(() => performance.now())) - from >= 3000);
  // The page's own start times of its requests: the test process may see their events bunched.
  const times = await page.evaluate(
    (since) =>
      performance
        .getEntriesByType('resource')
        .filter((entry) => /\/pointcloud\?/.test(entry.name) && entry.startTime >= since)
        .map((entry) => entry.startTime),
    from,
  );
  let worst = 0;
  for (let i = 0; i < times.length; i += 1)
    worst = Math.max(worst, times.filter((t) => t >= times[i] && t < times[i] + 1000).length);
  if (worst > cap + 1) throw new Error(`${worst} requests within one second at a cap of ${cap}`);
  const framesAfter = Number(await live.data('frames'));
  const rate = (framesAfter - framesBefore) / ((Date.now() - measuredFrom) / 1000);
  figures.push(
    `viewer frames shown per second at cap ${cap}: ${rate.toFixed(1)} (requests ${(times.length / 3).toFixed(1)}/s, busiest second ${worst})`,
  );
}

async function decimate(live, decimation, figures) {
  await live.setCap(15);
  await live.page.getByTestId('point-cloud-decimation').selectOption(String(decimation));
  const samples = [];
  let last = await live.data('frame-set-id');
  while (samples.length < 15) {
    await waitFor('the next cloud', async () => (await live.data('frame-set-id')) !== last);
    last = await live.data('frame-set-id');
    samples.push(Number(await live.data('worker-ms')));
  }
  figures.push(
    `worker time per cloud at decimation ${decimation}: median ${median(samples).toFixed(2)} ms over ${samples.length} clouds of ${await live.data('point-count')} points`,
  );
}

async function stepWhilePaused(live) {
  const { page } = live;
  await page.getByTestId('point-cloud-pause').click();
  await page.getByTestId('point-cloud-pause').getByText('Resume').waitFor();
  await live.laterPolls(10);
  const before = live.cloudRequests.length;
  await live.laterPolls(30);
  if (live.cloudRequests.length !== before)
    throw new Error(`${live.cloudRequests.length - before} requests while paused`);
  const shown = await live.data('frame-set-id');
  const answered = live.cloudAnswers.length;
  await page.getByTestId('point-cloud-single-frame').click();
  await waitFor('the stepped cloud', async () => (await live.data('frame-set-id')) !== shown);
  await live.laterPolls(30);
  // A frame set replaced before its cloud was computed is not a step: the step takes the next one.
  if (live.cloudAnswers.length !== answered + 1)
    throw new Error(`a single step fetched ${live.cloudAnswers.length - answered} clouds`);
  console.log(`# the step took ${live.cloudRequests.length - before} request(s) for its one cloud`);
  await page.getByTestId('point-cloud-pause').click();
}

async function enterAnInvalidClipRange(live) {
  const { page } = live;
  await page.getByTestId('point-cloud-clip-minimum').fill('3000');
  await page.getByTestId('point-cloud-clip-maximum').fill('300');
  await page.getByTestId('point-cloud-invalid-clip').waitFor();
  await live.laterPolls(10);
  const before = live.cloudRequests.length;
  await live.laterPolls(30);
  if (live.cloudRequests.length !== before)
    throw new Error(`${live.cloudRequests.length - before} requests with an invalid clip range`);
  if (await page.getByTestId('point-cloud-export').isEnabled())
    throw new Error('export is enabled with an invalid clip range');
  await page.screenshot({ path: join(artifacts, '04-invalid-clip.png') });
  await page.getByTestId('point-cloud-clip-minimum').fill('300');
  await page.getByTestId('point-cloud-clip-maximum').fill('3000');
  await page.getByTestId('point-cloud-invalid-clip').waitFor({ state: 'detached' });
  await waitFor('requests again', () => live.cloudRequests.length > before);
}

async function exportPly(page, plyPath) {
  // However busy the machine, one click exports: the frame set on screen, or, when a newer one has
  // replaced it meanwhile, a second try that asks for whichever replaced it.
  await waitFor('export enabled', () => page.getByTestId('point-cloud-export').isEnabled());
  const tries = [];
  const listen = (response) => {
    if (response.url().endsWith('/ipc/export_live_point_cloud')) tries.push(response);
  };
  page.on('response', listen);
  await page.getByTestId('point-cloud-export').click();
  const prompt = page.getByTestId('path-prompt');
  await prompt.waitFor();
  await prompt.getByRole('textbox').fill(plyPath);
  await prompt.getByRole('button', { name: 'Save' }).click();
  await waitFor(
    'the export to end',
    async () => tries.length > 0 && (await page.getByTestId('point-cloud-export').isEnabled()),
  );
  page.off('response', listen);
  const last = tries.at(-1);
  const body = await last.text();
  if (last.status() !== 200 || tries.length > 2) throw new Error(`export failed after ${tries.length} tries: ${body}`);
  const result = JSON.parse(body);
  if (tries.length === 2) console.log('# the frame set on screen was replaced; its newest successor was exported');
  const confirmed = await page.getByTestId('point-cloud-exported').textContent();
  if (!confirmed.includes(plyPath)) throw new Error(`the confirmation does not name the path: ${confirmed}`);
  const bytes = readFileSync(plyPath);
  const end = bytes.indexOf('end_header\n') + 'end_header\n'.length;
  const header = bytes.subarray(0, end).toString('latin1');
  const vertices = Number(/element vertex (\d+)/.exec(header)[1]);
  if (
    vertices !== result.pointCount ||
    bytes.length !== end + 12 * vertices ||
    !header.includes(`frame_set_id ${result.frameSetId}`)
  ) {
    throw new Error(
      `PLY with ${vertices} vertices (${bytes.length} bytes) against a reply of ${JSON.stringify(result)}`,
    );
  }
  await page.screenshot({ path: join(artifacts, '05-exported.png') });
  console.log(`# exported ${vertices} vertices of frame set ${result.frameSetId}`);
}

async function exportToTheSamePathAgain(page, plyPath) {
  await page.getByTestId('point-cloud-export').click();
  const prompt = page.getByTestId('path-prompt');
  await prompt.getByRole('textbox').fill(plyPath);
  const reply = page.waitForResponse((response) => response.url().endsWith('/ipc/export_live_point_cloud'));
  await prompt.getByRole('button', { name: 'Save' }).click();
  if ((await reply).status() === 200) throw new Error('a second export to one path succeeded');
  await page.getByTestId('point-cloud-exported').waitFor({ state: 'detached' });
}

/** Records the live session through the program's commands until it has written `frameSets`. */
async function record(run, sessionId, frameSets) {
  await run.call('start_recording', { request: { sessionId, serial: camera, destination: null } });
  await waitFor(
    `${frameSets} recorded frame sets`,
    async () => {
      const status = await run.call('get_recording_status', { sessionId });
      return status && Number(status.writtenFrameSets) >= frameSets;
    },
    120000,
    200,
  );
  const status = await run.call('stop_recording', { sessionId });
  return { path: status.destination, written: Number(status.writtenFrameSets) };
}

/** The recording preview page. */
class PreviewPage {
  constructor(page) {
    this.page = page;
  }

  open(path) {
    return this.page.getByTestId('mcap-file').setInputFiles(path);
  }

  counter() {
    return this.page.getByTestId('mcap-frame-counter').textContent();
  }

  frameId() {
    return this.page.getByTestId('mcap-canvas-1').getAttribute('data-frame-set-id');
  }
}

async function openRecording(run, preview, recording, expected) {
  const { page } = preview;
  await page.goto(`${run.origin}/mcap.html`);
  await page.getByText('English').waitFor();
  if ((await page.evaluate(() => document.documentElement.lang)) !== 'zh-CN')
    throw new Error('the page does not start in Chinese');
  await preview.open(recording.path);
  await page.getByTestId('mcap-summary').waitFor();
  const text = await preview.counter();
  if (!text.endsWith(`/ ${recording.written}`) || expected.length !== recording.written) {
    throw new Error(`counter "${text}", ${expected.length} frame sets read back, ${recording.written} written`);
  }
  await waitFor('the first frame drawn', async () => (await preview.frameId()) === expected[0].id);
  for (const streamId of [2, 3]) {
    if ((await page.getByTestId(`mcap-canvas-${streamId}`).getAttribute('data-frame-set-id')) !== expected[0].id)
      throw new Error(`stream ${streamId} not drawn`);
  }
  await page.getByTestId('mcap-language').click();
  await page.getByText('Chinese').waitFor();
  await page.screenshot({ path: join(artifacts, '06-preview.png') });
}

async function stepThroughFrames(preview, expected) {
  const { page } = preview;
  const seconds = (deviceUs) => (Number((deviceUs - expected[0].deviceUs) / 1000n) / 1000).toFixed(2);
  await page.getByTestId('mcap-next').click();
  await waitFor('frame 2', async () => (await preview.frameId()) === expected[1].id);
  const time = await page.getByTestId('mcap-time').textContent();
  const last = expected.at(-1).deviceUs;
  if (time !== `${seconds(expected[1].deviceUs)} / ${seconds(last)} s`) throw new Error(`time "${time}"`);
  await page.getByTestId('mcap-previous').click();
  await waitFor('frame 1 again', async () => (await preview.frameId()) === expected[0].id);
  if (!(await page.getByTestId('mcap-previous').isDisabled()))
    throw new Error('previous is enabled on the first frame');
}

/** Plays `expected` from its first frame at `speed`; answers the frames shown per second. */
async function playThrough(preview, expected, speed) {
  const { page } = preview;
  await page.getByTestId('mcap-speed').selectOption(String(speed));
  await page.getByTestId('mcap-timeline').fill('0');
  await waitFor('frame 1', async () => (await preview.frameId()) === expected[0].id);
  await page.evaluate(() => {
    window.__shown = [];
    const canvas = document.querySelector('[data-testid="mcap-canvas-1"]');
    new MutationObserver((records) => {
      for (const record of records)
        window.__shown.push([performance.now(), canvas.dataset.frameSetId, record.oldValue]);
    }).observe(canvas, { attributes: true, attributeOldValue: true, attributeFilter: ['data-frame-set-id'] });
  });
  const started = await page.evaluate(() => performance.now());
  await page.getByTestId('mcap-play').click();
  await waitFor('the last frame', async () => (await preview.frameId()) === expected.at(-1).id, 600000, 50);
  await page.getByText('Play').waitFor();
  // One record per change of the drawn frame set.
  const shown = (await page.evaluate(() => window.__shown)).filter(
    (entry, i, all) => entry[1] !== entry[2] && (i === 0 || entry[1] !== all[i - 1][1]),
  );
  const order = shown.map(([, id]) => id);
  if (
    order.join() !==
    expected
      .slice(1)
      .map((f) => f.id)
      .join()
  )
    throw new Error(`played ${JSON.stringify(shown.slice(0, 8))} instead of every frame in order`);
  // Each frame is due at its device time divided by the speed: it may come later, never sooner.
  for (const [at, id] of shown) {
    const frame = expected.find((f) => f.id === id);
    const due = Number(frame.deviceUs - expected[0].deviceUs) / 1000 / speed;
    if (at - started < due - 1)
      throw new Error(`frame ${id} shown ${(at - started).toFixed(1)} ms after play, due at ${due.toFixed(1)} ms`);
  }
  const elapsed = shown.at(-1)[0] - started;
  return (shown.length * 1000) / elapsed;
}

async function playAtTwoSpeeds(preview, expected) {
  const fps1 = await playThrough(preview, expected, 1);
  const fps4 = await playThrough(preview, expected, 4);
  console.log(`# playback ${fps1.toFixed(1)} frames/s at 1×, ${fps4.toFixed(1)} at 4×`);
}

// Each broken recording, what breaks it (options of the fixture writer) and the text the page shows for it.
const malformed = [
  [
    'no frame-set channel',
    { omitFrameSetChannel: true },
    'No device FrameSet metadata; synchronized preview is unavailable',
  ],
  [
    'an image without a frame set',
    { strayImage: (i) => i === 1 },
    'No complete frames or images without FrameSet metadata',
  ],
  ['two frame sets with one id', { frameSetIdOf: (i) => (i === 2 ? 100 : 100 + i) }, 'Duplicate FrameSet ID'],
  ['a second image channel', { duplicateImageChannel: true }, 'Duplicate image channel'],
  ['a second frame-set channel', { duplicateFrameSetChannel: true }, 'Duplicate FrameSet channel'],
  [
    'a depth channel of another schema',
    { depthSchemaName: 'foxglove.CompressedImage' },
    'Unsupported MCAP image schema',
  ],
  [
    'two depth images at one time',
    { repeatImage: (i, s) => i === 0 && s === 1 },
    'Duplicate image at one device timestamp',
  ],
  ['a missing left image', { dropImage: (i, s) => i === 2 && s === 2 }, 'Missing or undeclared FrameSet image'],
  [
    'a selection without its member',
    { frameSetOf: (i, r) => (i === 0 ? { ...r, selectedStreams: [1, 2] } : r) },
    'Invalid FrameSet membership',
  ],
  [
    'a member naming another topic',
    { frameSetOf: (i, r) => (i === 1 ? { ...r, members: r.members.map((m) => ({ ...m, channel: '/x' })) } : r) },
    'Missing FrameSet member',
  ],
  [
    'a first JPEG without its start marker',
    { jpegOf: (i, s) => (i === 0 && s === 2 ? Uint8Array.from([0, 1, 2, 3, 4]) : undefined) },
    'Invalid JPEG payload',
  ],
  [
    'a first depth image shorter than declared',
    { depthOf: (i) => (i === 0 ? { width: 4, height: 2, step: 8, data: new Uint8Array(10) } : undefined) },
    'Invalid depth dimensions or payload length',
  ],
];

async function openMalformedRecordings(preview, work, recording) {
  const { page } = preview;
  for (const [name, options, text] of malformed) {
    const path = join(work, `${name.replaceAll(' ', '-')}.mcap`);
    writeFileSync(path, await buildRecording(options));
    await preview.open(path);
    const shown = await page.getByTestId('mcap-error-text').textContent();
    if (shown !== text) throw new Error(`${name}: "${shown}" instead of "${text}"`);
  }
  const junk = join(work, 'not-a-recording.mcap');
  writeFileSync(junk, 'this is not an MCAP file');
  await preview.open(junk);
  await page.getByTestId('mcap-error').waitFor();
  await page.screenshot({ path: join(artifacts, '07-malformed.png') });
  // The same file opened again is read again, and a sound one after a broken one opens.
  await preview.open(recording.path);
  await page.getByTestId('mcap-summary').waitFor();
  await page.getByTestId('mcap-error').waitFor({ state: 'detached' });
}

async function openAndPlayALongRecording(preview, long, figures) {
  const list = await recordedFrameSets(long.path);
  const span = Number(list.at(-1).deviceUs - list[0].deviceUs) / 1e6;
  const opened = Date.now();
  await preview.open(long.path);
  await preview.page.getByTestId('mcap-summary').waitFor({ timeout: 900000 });
  await waitFor('the first frame', async () => (await preview.frameId()) === list[0].id, 900000);
  figures.push(
    `preview: ${list.length} frame sets over ${span.toFixed(1)} s (${(statSync(long.path).size / 1e6).toFixed(1)} MB) open in ${Date.now() - opened} ms`,
  );
  console.log(`# ${figures.at(-1)}`);
  figures.push(
    `preview playback: ${(await playThrough(preview, list, 1)).toFixed(1)} frames/s at 1×, ${(await playThrough(preview, list, 4)).toFixed(1)} at 4× (recorded at ${(list.length / span).toFixed(1)} frame sets/s)`,
  );
}

async function main() {
  if (!existsSync(programPath)) skip(`${programPath} is not built yet`);
  if (!existsSync(chromiumPath)) skip(`${chromiumPath} is missing`);
  mkdirSync(artifacts, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), 'orx-viewer-e2e-'));
  const simDir = join(work, 'sim');
  mkdirSync(simDir);
  mkdirSync(join(work, 'Downloads'));
  writeFileSync(join(simDir, `${camera}.toml`), '');
  const problems = [];
  const figures = [];
  let run;
  let context;
  let passed = 0;
  const step = async (name, body) => {
    const started = Date.now();
    const value = await body();
    passed += 1;
    console.log(`ok - ${name} (${Date.now() - started} ms)`);
    return value;
  };

  try {
    run = await new ProgramRun({ port: await freePort(), simDir, work }).ready();
    if (!(await servesFrontEnd(run))) {
      // Returning (not exiting) lets the finally below stop the program and remove the scratch folder.
      console.log('SKIP: the program embeds a placeholder page');
      process.exitCode = SKIP;
      return;
    }
    let page;
    ({ context, page } = await openBrowser(chromium, join(work, 'profile'), problems, { webgl: true }));
    const live = new LiveViewer(page);

    const sessionId = await step('connecting the simulated camera shows its point cloud', () =>
      connectCamera(run, live),
    );
    await step('dragging turns the cloud and the view stays where the user left it', () => turnByDragging(live));
    await step('the pane closed and opened again shows the cloud in the same canvas, fitted afresh', () =>
      reopenThePane(live),
    );
    for (const cap of [5, 10, 15]) {
      await step(`at a cap of ${cap} per second no second holds more than ${cap + 1} requests`, () =>
        capTheRate(live, cap, figures),
      );
    }
    for (const decimation of [1, 2]) {
      await step(`the worker prepares clouds at decimation ${decimation}`, () => decimate(live, decimation, figures));
    }
    await page.getByTestId('point-cloud-decimation').selectOption('2');
    await live.setCap(10);
    await step('paused, a single step asks for exactly one cloud', () => stepWhilePaused(live));
    await step('an invalid clip range asks for nothing and disables the export', () => enterAnInvalidClipRange(live));
    const plyPath = join(work, 'Downloads', 'cloud.ply');
    await step('the exported PLY holds as many vertices as the export reported, and its path is confirmed', () =>
      exportPly(page, plyPath),
    );
    await step('exporting to the same path again reports the failure', () => exportToTheSamePathAgain(page, plyPath));

    const recording = await record(run, sessionId, 24);
    const expected = await recordedFrameSets(recording.path);
    // Longer recordings for the figures are made now; the live page then closes so that it does not
    // compete with the preview page for the machine (after the preview page opened: the launch cookie
    // lives as long as the browser session).
    const long = bench ? await record(run, sessionId, 300) : null;
    const preview = new PreviewPage(await context.newPage());
    watchPage(preview.page, problems);
    await page.close();

    await step('the preview page opens a recording the program made', () =>
      openRecording(run, preview, recording, expected),
    );
    await step('stepping moves one frame set and its device time', () => stepThroughFrames(preview, expected));
    await step('play advances by device time at 1× and 4×', () => playAtTwoSpeeds(preview, expected));
    await step(`${malformed.length} malformed recordings fail with their own texts`, () =>
      openMalformedRecordings(preview, work, recording),
    );
    if (bench) await step('a 20 s recording opens and plays', () => openAndPlayALongRecording(preview, long, figures));

    if (problems.length) throw new Error(problems.join('\n'));
    for (const figure of figures) console.log(`# ${figure}`);
    console.log(`${passed} passed, 0 failed`);
  } catch (error) {
    console.error(`FAIL: ${error instanceof Error ? error.stack : error}`);
    for (const [i, open] of (context?.pages() ?? []).entries()) {
      await open.screenshot({ path: join(artifacts, `failure-${i}.png`) }).catch(() => {});
      console.error(`page ${i}: ${open.url()}`);
    }
    if (problems.length) console.error(problems.join('\n'));
    if (run) console.error(`--- program output ---\n${run.output.slice(-3000)}`);
    console.log(`${passed} passed, 1 failed`);
    process.exitCode = 1;
  } finally {
    if (context) await context.close().catch(() => {});
    if (run) await run.stop().catch(() => {});
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
