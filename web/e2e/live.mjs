// The live view in Debian's Chromium against the real program on the simulated camera, as a person uses
// it: connect, show the three image panes, read depth under the pointer, change the colour map, move and
// resize panes, exposure, snapshot, a 3 s recording, the accuracy probe, a firmware upload with progress,
// and unplugging the camera mid-view. Exits 0 on success, 1 on a fault, 77 when the program is not built or carries no front end.
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  unlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import {
  ProgramRun,
  SKIP,
  chromiumPath,
  freePort,
  openBrowser,
  programPath,
  servesFrontEnd,
  skip,
  waitFor,
  webDir,
} from './program.mjs';

const artifacts = join(webDir, 'e2e', 'artifacts', 'live');
const camera = 'ORX0000000000000001';
const refusingCamera = 'ORX00000000000000C3';
const secondCamera = 'ORX12345678000000B2';

async function main() {
  if (!existsSync(programPath)) skip(`${programPath} is not built yet`);
  if (!existsSync(chromiumPath)) skip(`${chromiumPath} is missing`);
  mkdirSync(artifacts, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), 'orx-web-live-'));
  const simDir = join(work, 'sim');
  const downloads = join(work, 'Downloads');
  mkdirSync(simDir);
  mkdirSync(downloads);
  writeFileSync(join(simDir, `${camera}.toml`), '');
  const problems = [];
  let run;
  let browser;
  let stepCount = 0;
  const step = async (name, body) => {
    const started = Date.now();
    await body();
    stepCount += 1;
    console.log(`ok - ${name} (${Date.now() - started} ms)`);
  };

  try {
    run = await new ProgramRun({ port: await freePort(), simDir, work }).ready();
    if (!(await servesFrontEnd(run))) {
      // Returning (not exiting) lets the finally below stop the program and remove the scratch folder.
      console.log('SKIP: the program embeds a placeholder page, not the built front end');
      process.exitCode = SKIP;
      return;
    }
    const { context, page } = await openBrowser(chromium, join(work, 'profile'), problems);
    browser = context;
    const shot = (name) => page.screenshot({ path: join(artifacts, `${name}.png`) });
    const frameRequests = new Map();
    page.on('request', (request) => {
      const match = /\/orxframe\/\d+\/(\d+)\?t=(\d+)$/.exec(request.url());
      if (match) {
        const tokens = frameRequests.get(match[1]) ?? new Set();
        tokens.add(match[2]);
        frameRequests.set(match[1], tokens);
      }
    });
    const card = (view) => page.locator(`[data-testid="preview-card"][data-view="${view}"]`);
    const drawn = (view) => card(view).locator('canvas[data-drawn="true"]').waitFor();
    // The clock shows whole seconds and is redrawn once a second: on a busy machine a late redraw skips a
    // value, so a wait is for the clock to have reached a time, not for one exact text.
    const clock = page.getByTestId('recording-clock');
    const clockReaches = (seconds) =>
      waitFor(`the recording clock at ${seconds} s`, async () => {
        const text = (await clock.count()) ? await clock.textContent() : '';
        const [h, m, s] = (text ?? '').split(':').map(Number);
        return h * 3600 + m * 60 + s >= seconds;
      });

    await step('connect the camera; no pane until a view is switched on', async () => {
      await page.goto(run.url.href);
      await page.getByTestId('loading-overlay').waitFor({ state: 'detached' });
      await page.getByTestId('device-menu').click();
      await page.getByRole('button', { name: 'Connect: Dravolune Q218 ORX…00000001' }).click();
      await page.keyboard.press('Escape');
      await page.getByText('No view is open').waitFor();
      await shot('01-connected-no-view');
    });

    await step('the three image panes show depth coloured and both eyes updating', async () => {
      await page.getByTestId('toggle-pseudoColor').click();
      await page.getByRole('tab', { name: 'Left IR' }).click();
      await page.getByTestId('toggle-left').click();
      await page.getByRole('tab', { name: 'Right IR' }).click();
      await page.getByTestId('toggle-right').click();
      await page.getByRole('tab', { name: 'Pseudo colour' }).click();
      await Promise.all(['pseudoColor', 'left', 'right'].map(drawn));
      await waitFor(
        'ten frames of each eye',
        () => (frameRequests.get('2')?.size ?? 0) >= 10 && (frameRequests.get('3')?.size ?? 0) >= 10,
      );
      for (const view of ['pseudoColor', 'left', 'right']) {
        await card(view).locator('[data-testid="pane-status"][data-status="streaming"]').waitFor();
      }
      await card('left').locator('[data-testid="pane-fps"]').waitFor();
      await shot('02-three-panes');
    });

    const depthCanvas = card('pseudoColor').locator('canvas');
    const centrePixel = () =>
      depthCanvas.evaluate((canvas) => {
        const data = canvas.getContext('2d').getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
        return [data[0], data[1], data[2]];
      });

    await step('a click on the depth pane reads the depth under the pointer', async () => {
      // The backend samples only its newest frame set, which moves on 15 times a second, so one click can
      // lose that race on a busy machine; a person clicks again, and so does the test. A readout must show:
      // a page whose every sample is answered as replaced shows the user nothing.
      const readout = card('pseudoColor').getByTestId('depth-readout');
      const answers = [];
      const listen = async (response) => {
        if (response.url().endsWith('/ipc/sample_live_frame_set_depth'))
          answers.push([response.status(), await response.text()]);
      };
      page.on('response', listen);
      for (let click = 0; click < 10 && (await readout.count()) === 0; click += 1) {
        await depthCanvas.click();
        await readout.waitFor({ timeout: 3000 }).catch(() => {});
      }
      page.off('response', listen);
      if ((await readout.count()) === 0) {
        const load = readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
        throw new Error(`no readout after 10 clicks (load ${load}); answers: ${JSON.stringify(answers).slice(0, 400)}`);
      }
      const text = await readout.textContent();
      if (!/^\d+ mm$/.test(text ?? '')) throw new Error(`readout "${text}"`);
      const lost = answers.filter(([, body]) => body.includes('LIVE_FRAME_SET_REPLACED')).length;
      console.log(`# depth at the centre: ${text} (${lost} of ${answers.length} samples lost to newer frame sets)`);
      await shot('03-depth-readout');
    });

    await step('another colour map colours the next depth frame differently', async () => {
      const before = await centrePixel();
      await page.getByTestId('color-map').selectOption('magma');
      await waitFor('a magma pixel', async () => JSON.stringify(await centrePixel()) !== JSON.stringify(before));
      console.log(`# centre pixel turbo ${before} -> magma ${await centrePixel()}`);
      await shot('04-magma');
    });

    await step('a pane moves by its header and resizes by its corner, also by keyboard', async () => {
      const right = card('right');
      const header = right.locator('header');
      const box0 = await right.boundingBox();
      const head = await header.boundingBox();
      await page.mouse.move(head.x + 40, head.y + head.height / 2);
      await page.mouse.down();
      await page.mouse.move(head.x - 160, head.y - 120, { steps: 8 });
      await page.mouse.up();
      const box1 = await right.boundingBox();
      if (!(box1.x < box0.x - 100 && box1.y < box0.y - 60))
        throw new Error(`not moved: ${JSON.stringify([box0, box1])}`);
      const handle = right.getByTestId('resize-handle');
      const h = await handle.boundingBox();
      await page.mouse.move(h.x + 8, h.y + 8);
      await page.mouse.down();
      await page.mouse.move(h.x + 8 - 120, h.y + 8 - 60, { steps: 8 });
      await page.mouse.up();
      const box2 = await right.boundingBox();
      if (!(box2.width < box1.width - 80)) throw new Error(`not resized: ${JSON.stringify([box1, box2])}`);
      const before = Number(await handle.getAttribute('aria-valuenow'));
      await handle.focus();
      await page.keyboard.press('ArrowRight');
      const after = Number(await handle.getAttribute('aria-valuenow'));
      if (after !== before + 2) throw new Error(`keyboard resize ${before} -> ${after}`);
      await shot('05-moved-resized');
    });

    await step('exposure applied in manual mode is read back from the camera', async () => {
      await page.getByRole('button', { name: 'Exposure' }).click();
      const panel = page.getByTestId('exposure-panel');
      await panel.getByRole('switch', { name: 'Auto' }).click();
      const slider = panel.getByRole('slider', { name: 'Exposure time (ms)' });
      await slider.fill('12000');
      // The switch itself was one write; the slider's is the next, 400 ms after the last change.
      const device = await waitFor('the camera to hold the new exposure', async () => {
        const reply = JSON.parse((await run.command('read_device_exposure', { serial: camera })).text);
        return reply.aeEnabled === false && reply.shutterUs === 12000 ? reply : null;
      });
      console.log(`# camera exposure: ${JSON.stringify(device)}`);
      await page.locator('[data-testid="exposure-panel"][data-phase="applied"]').waitFor();
      const shown = await panel.getByTestId('shutter-value').textContent();
      if (shown !== '12.0 ms') throw new Error(`panel shows ${shown}`);
      await shot('06-exposure-applied');
    });

    await step('a snapshot is saved and its folder named', async () => {
      await page.getByRole('button', { name: 'Snapshot' }).click();
      const toast = await page.getByTestId('capture-toast').textContent();
      const folder = toast.replace(/^Saved to /, '');
      if (!existsSync(folder) || readdirSync(folder).length < 4) throw new Error(`snapshot folder ${folder}`);
      console.log(`# snapshot: ${readdirSync(folder).join(', ')}`);
      await shot('07-snapshot');
    });

    await step('a 3 s recording, kept running while another camera is plugged in, leaves an MCAP file', async () => {
      const sessionsStarted = [];
      const onStart = (request) => {
        if (request.url().endsWith('/ipc/start_live_session')) sessionsStarted.push(request.url());
      };
      page.on('request', onStart);
      await page.getByRole('button', { name: 'Start recording' }).click();
      await clockReaches(1);
      // Plugging any camera reloads the device list; the connected camera's session and its recording
      // must not notice.
      writeFileSync(join(simDir, `${secondCamera}.toml`), '');
      await page.getByTestId('device-menu').click();
      await page.getByRole('button', { name: `Connect: Dravolune Q218 ORX…${secondCamera.slice(-8)}` }).waitFor();
      await page.keyboard.press('Escape');
      await clockReaches(3);
      page.off('request', onStart);
      if (sessionsStarted.length) throw new Error(`the live session restarted ${sessionsStarted.length} times`);
      await shot('08-recording');
      await page.getByRole('button', { name: 'Stop recording' }).click();
      const toast = await page.getByTestId('capture-toast').filter({ hasText: 'Recording saved to' }).textContent();
      const file = toast.replace(/^Recording saved to /, '');
      if (!file.endsWith('.mcap') || statSync(file).size < 100000) throw new Error(`recording ${file}`);
      console.log(`# recording: ${file} (${statSync(file).size} bytes)`);
      await shot('09-recording-saved');
      unlinkSync(join(simDir, `${secondCamera}.toml`));
    });

    await step('the accuracy probe measures a region and shows its verdicts', async () => {
      const box = await depthCanvas.boundingBox();
      const cx = box.x + box.width / 2;
      const cy = box.y + box.height / 2;
      await page.mouse.move(cx - 40, cy - 30);
      await page.mouse.down();
      await page.mouse.move(cx + 40, cy + 30, { steps: 6 });
      await page.mouse.up();
      await card('pseudoColor').getByTestId('accuracy-roi').waitFor();
      await page.mouse.click(cx, cy, { button: 'right' });
      await page.getByRole('menuitem', { name: 'Measure accuracy' }).click();
      const dialog = page.getByTestId('accuracy-dialog');
      await dialog.getByLabel('Target distance (mm)').fill('1000');
      await dialog.getByRole('button', { name: 'Start' }).click();
      await card('pseudoColor').getByTestId('accuracy-progress').waitFor();
      await shot('10-probe-running');
      const result = card('pseudoColor').getByTestId('accuracy-result');
      await result.waitFor();
      const verdicts = await result
        .locator('tr[data-verdict]')
        .evaluateAll((rows) => rows.map((r) => `${r.dataset.row}=${r.dataset.verdict}`));
      console.log(`# probe verdicts: ${verdicts.join(' ')}`);
      if (!verdicts.some((v) => /=(good|fair|poor)$/.test(v))) throw new Error('no verdict');
      await shot('11-probe-result');
    });

    await step('a firmware package uploads over USB with progress and the new version shows', async () => {
      const version = 'q218-fw-9.9.9<img src=x onerror=window.__pwned=1>';
      const name = `${version}.tar.gz`;
      const pkg = join(work, name);
      writeFileSync(pkg, Buffer.alloc(3 * 1024 * 1024 + 17, 7));
      await page.getByRole('button', { name: 'Device information' }).click();
      const info = page.getByTestId('device-info');
      await info.getByRole('button', { name: 'Update firmware' }).click();
      const prompt = page.getByTestId('path-prompt');
      await prompt.getByRole('textbox').fill(pkg);
      const percents = [];
      const watcher = setInterval(async () => {
        const text = await page
          .getByTestId('update-percent')
          .textContent({ timeout: 50 })
          .catch(() => null);
        if (text && percents[percents.length - 1] !== text) percents.push(text);
      }, 20);
      await prompt.getByRole('button', { name: 'Open' }).click();
      await page.locator('[data-testid="update-notice"][data-phase="success"]').waitFor();
      clearInterval(watcher);
      console.log(`# progress seen: ${percents.join(' ')}`);
      const firmware = await info.getByTestId('device-firmware').locator('dd').textContent();
      if (firmware !== version) throw new Error(`firmware row ${firmware}`);
      if (await page.evaluate(() => window.__pwned === 1)) throw new Error('camera text was rendered as markup');
      await shot('12-firmware-updated');
    });

    await step('a refused exposure value shows the refusal and the camera values', async () => {
      writeFileSync(
        join(simDir, `${refusingCamera}.toml`),
        '[control_faults]\nexposure_write_error = "ISP rejected the exposure value"\n',
      );
      await page.getByTestId('device-menu').click();
      const entry = page
        .getByTestId('device-flyout')
        .getByRole('button', { name: `Connect: Dravolune Q218 ORX…${refusingCamera.slice(-8)}` });
      await waitFor('the refusing camera listed', async () => (await entry.count()) === 1);
      await entry.click();
      await page.keyboard.press('Escape');
      const panel = page.getByTestId('exposure-panel');
      await panel.getByRole('slider', { name: 'Brightness target' }).fill('200');
      await panel
        .getByTestId('exposure-message')
        .filter({ hasText: 'The device rejected this exposure setting' })
        .waitFor();
      // After the refusal the panel reads the camera again and shows what it holds, not the refused value.
      const { text } = await run.command('read_device_exposure', { serial: refusingCamera });
      const held = JSON.parse(text).aeSetpoint;
      if (held === 200) throw new Error(`the refusing camera took the value: ${text}`);
      await waitFor(
        'the camera value shown again',
        async () => Number(await panel.getByRole('slider', { name: 'Brightness target' }).inputValue()) === held,
      );
      await panel
        .getByTestId('exposure-message')
        .filter({ hasText: 'The device rejected this exposure setting' })
        .waitFor();
      await shot('13-exposure-refused');
    });

    await step('unplugging the camera mid-view shows the status', async () => {
      await page.getByTestId('device-menu').click();
      await page
        .getByRole('button', { name: `Connect: Dravolune Q218 ORX…${camera.slice(-8)}` })
        .first()
        .click();
      await page.keyboard.press('Escape');
      await drawn('left');
      unlinkSync(join(simDir, `${refusingCamera}.toml`));
      unlinkSync(join(simDir, `${camera}.toml`));
      await page.getByTestId('workspace-empty').getByText('No compatible camera').waitFor();
      await page.getByTestId('device-menu').click();
      await page.getByTestId('device-flyout').getByText('Not connected').waitFor();
      await shot('14-unplugged');
    });

    if (problems.length) throw new Error(problems.join('\n'));
    console.log(`PASS: ${stepCount} steps; screenshots in ${artifacts}`);
  } catch (error) {
    console.error(`FAIL: ${error instanceof Error ? error.stack : error}`);
    if (problems.length) console.error(problems.join('\n'));
    if (run) console.error(`--- program output ---\n${run.output.slice(-3000)}`);
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (run) await run.stop().catch(() => {});
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
