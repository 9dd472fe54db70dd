// End-to-end run of the front end inside Debian's Chromium against the real program (`--no-window`) on the
// simulated camera. Exits 0 when every step passes, 1 on a fault (a command the page needs that the program
// does not register is one), and 77 (skipped) when the program is not built yet or embeds no front end.
// Screenshots land in e2e/artifacts/.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, unlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import {
  ProgramRun,
  SKIP,
  chromiumPath,
  freePort,
  openBrowser as launch,
  programPath as program,
  servesFrontEnd,
  skip,
  waitFor,
  webDir,
} from './program.mjs';

const openBrowser = (profile, problems) => launch(chromium, profile, problems);

const artifacts = join(webDir, 'e2e', 'artifacts');
const requiredCommands = [
  'get_corvel_bootstrap',
  'refresh_devices',
  'get_device_change_epoch',
  'get_diagnostics',
  'clear_diagnostics',
  'export_diagnostics',
];
const firstCamera = 'ORX0000000000000001';
const pluggedCamera = 'ORX12345678000000B2';
// Two polls of one second each, plus the library's 250 ms change period and a little scheduling slack.
const twoPollsMs = 2 * 1000 + 250 + 750;

async function shot(page, name) {
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

async function main() {
  if (!existsSync(program)) skip(`${program} is not built yet`);
  if (!existsSync(chromiumPath)) skip(`${chromiumPath} is missing (apt-get install chromium)`);
  mkdirSync(artifacts, { recursive: true });
  mkdirSync(join(artifacts, 'replies'), { recursive: true });
  const work = mkdtempSync(join(tmpdir(), 'orx-web-e2e-'));
  const simDir = join(work, 'sim');
  mkdirSync(simDir);
  mkdirSync(join(work, 'Downloads'));
  writeFileSync(join(simDir, `${firstCamera}.toml`), '');
  const profile = join(work, 'chromium-profile');
  const port = await freePort();
  const problems = [];
  let run;
  let browser;
  const steps = [];
  const step = async (name, body) => {
    const started = Date.now();
    await body();
    steps.push(name);
    console.log(`ok - ${name} (${Date.now() - started} ms)`);
  };

  try {
    run = await new ProgramRun({ port, simDir, work, index: 1 }).ready();

    const missing = [];
    for (const name of requiredCommands) {
      // Unknown commands are refused before their arguments are looked at, so `{}` is enough to ask.
      const { status, text } = await run.command(name, {});
      if (status === 400 && text.startsWith(`Command ${name} not found`)) missing.push(name);
    }
    // A dropped registration is a fault of the program, not a reason to skip what a person would use.
    if (missing.length) throw new Error(`the program does not register ${missing.join(', ')}`);
    if (!(await servesFrontEnd(run))) {
      // Returning (not exiting) lets the finally below stop the program and remove the scratch folder.
      console.log('SKIP: the program embeds a placeholder page, not the built front end');
      process.exitCode = SKIP;
      return;
    }

    // Keep the program's own replies beside the unit fixtures' shapes for whoever updates them.
    for (const name of ['get_corvel_bootstrap', 'get_diagnostics', 'get_device_change_epoch']) {
      writeFileSync(join(artifacts, 'replies', `${name}.json`), (await run.command(name)).text);
    }

    let { context, page } = await openBrowser(profile, problems);
    browser = context;

    await step('the page loads with the token and drops it from the address bar', async () => {
      await page.goto(run.url.href);
      await page.getByTestId('corvel-shell').waitFor();
      await page.getByTestId('loading-overlay').waitFor({ state: 'detached' });
      if (new URL(page.url()).searchParams.has('token'))
        throw new Error(`token still in the address bar: ${page.url()}`);
      const cookie = await page.evaluate(() => document.cookie);
      if (cookie.includes('orx_token')) throw new Error('the token cookie is readable by scripts');
      await shot(page, '01-shell');
    });

    await step('the simulated camera is listed', async () => {
      await page.getByTestId('device-menu').click();
      await page.getByRole('button', { name: 'Connect: Dravolune Q218 ORX…00000001' }).waitFor();
      await shot(page, '02-device-flyout');
    });

    await step('connecting marks the camera connected', async () => {
      await page.getByRole('button', { name: 'Connect: Dravolune Q218 ORX…00000001' }).click();
      await page.getByRole('button', { name: 'Connected: Dravolune Q218 ORX…00000001' }).waitFor();
      await page.keyboard.press('Escape');
      await page.getByTestId('device-flyout').waitFor({ state: 'detached' });
    });

    await step('a camera plugged in shows within two polls', async () => {
      await page.getByTestId('device-menu').click();
      const plugged = Date.now();
      writeFileSync(join(simDir, `${pluggedCamera}.toml`), '');
      await page.getByRole('button', { name: 'Connect: Dravolune Q218 ORX…000000B2' }).waitFor({ timeout: twoPollsMs });
      console.log(`# plugged camera listed after ${Date.now() - plugged} ms`);
      await shot(page, '03-camera-plugged');
      await page.keyboard.press('Escape');
    });

    await step('an unplugged camera leaves the list within two polls', async () => {
      unlinkSync(join(simDir, `${pluggedCamera}.toml`));
      await page.getByTestId('device-menu').click();
      await waitFor(
        'the plugged camera to leave the list',
        async () => (await page.getByTestId('device-flyout').getByRole('listitem').count()) === 1,
        twoPollsMs,
      );
      await page.keyboard.press('Escape');
    });

    await step('the connected camera unplugged and plugged again is taken up again', async () => {
      unlinkSync(join(simDir, `${firstCamera}.toml`));
      await page.getByTestId('workspace-empty').getByText('No compatible camera').waitFor({ timeout: twoPollsMs });
      await shot(page, '04-camera-unplugged');
      writeFileSync(join(simDir, `${firstCamera}.toml`), '');
      await page.getByTestId('device-menu').click();
      await page
        .getByRole('button', { name: 'Connected: Dravolune Q218 ORX…00000001' })
        .waitFor({ timeout: twoPollsMs });
      await page.keyboard.press('Escape');
    });

    await step('switching the language changes the texts and is stored', async () => {
      await page.getByTestId('language-select').selectOption('zh-CN');
      await page.getByRole('button', { name: '最小化' }).waitFor();
      const lang = await page.evaluate(() => document.documentElement.lang);
      if (lang !== 'zh-CN') throw new Error(`html lang is ${lang}`);
      await shot(page, '05-chinese');
    });

    await step('the dark theme applies and is stored', async () => {
      await page.getByTestId('theme-button').click();
      await waitFor('the dark class', () => page.evaluate(() => document.documentElement.classList.contains('dark')));
      await shot(page, '06-dark');
    });

    const bundle = join(work, 'Downloads', 'support-bundle.json');
    await step('the logs unlock and a support bundle is exported', async () => {
      await page.getByRole('button', { name: '设备信息' }).click();
      const row = page.getByTestId('device-serial-row');
      for (let i = 0; i < 10; i += 1) await row.click();
      const panel = page.getByTestId('diagnostics');
      await panel.waitFor();
      await panel.getByRole('button', { name: '导出日志' }).click();
      const prompt = page.getByTestId('path-prompt');
      await prompt.waitFor();
      await prompt.getByRole('textbox').fill(bundle);
      await prompt.getByRole('button', { name: '保存' }).click();
      const written = await waitFor(
        'the support bundle file',
        () => existsSync(bundle) && readFileSync(bundle, 'utf8'),
      );
      const parsed = JSON.parse(written);
      if (
        parsed.schemaVersion !== 1 ||
        !Array.isArray(parsed.diagnostics) ||
        typeof parsed.deviceChangeEpoch !== 'string'
      ) {
        throw new Error(`unexpected support bundle: ${written.slice(0, 300)}`);
      }
      const members = [
        'actionKey',
        'code',
        'detail',
        'id',
        'raw',
        'retryable',
        'severity',
        'subsystem',
        'summaryKey',
        'timestamp',
      ];
      const odd = parsed.diagnostics.find((entry) => Object.keys(entry).sort().join() !== members.join());
      if (odd) throw new Error(`a bundle entry has other members than expected: ${JSON.stringify(odd)}`);
      await shot(page, '07-logs');
    });

    await step('exporting to the same path again shows the refusal in the logs', async () => {
      const panel = page.getByTestId('diagnostics');
      await panel.getByRole('button', { name: '导出日志' }).click();
      const prompt = page.getByTestId('path-prompt');
      await prompt.getByRole('textbox').fill(bundle);
      await prompt.getByRole('button', { name: '保存' }).click();
      await panel.locator('[data-code="DIAGNOSTICS_EXPORT_EXISTS"]').waitFor();
      await shot(page, '08-export-refused');
    });

    await step('preferences survive a restart of the program and the browser', async () => {
      await browser.close();
      browser = undefined;
      await run.stop();
      run = await new ProgramRun({ port, simDir, work, index: 2 }).ready();
      if (run.origin !== `http://127.0.0.1:${port}` && run.origin !== `http://localhost:${port}`) {
        throw new Error(`the program moved to ${run.origin}; the stored preferences belong to port ${port}`);
      }
      ({ context, page } = await openBrowser(profile, problems));
      browser = context;
      await page.goto(run.url.href);
      await page.getByTestId('loading-overlay').waitFor({ state: 'detached' });
      await page.getByRole('button', { name: '最小化' }).waitFor();
      const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'));
      if (!dark) throw new Error('the dark theme was not kept');
      await shot(page, '09-after-restart');
    });

    if (problems.length) throw new Error(problems.join('\n'));
    console.log(`PASS: ${steps.length} steps; screenshots in ${artifacts}`);
  } catch (error) {
    console.error(`FAIL: ${error instanceof Error ? error.stack : error}`);
    if (problems.length) console.error(problems.join('\n'));
    if (run) console.error(`--- program output ---\n${run.output.slice(-4000)}`);
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (run) await run.stop().catch(() => {});
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
