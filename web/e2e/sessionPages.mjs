// What the session runs do in a page of Debian's Chromium as a person would: connect the simulated camera
// with its depth pane, wait for a drawn depth frame, and watch which sessions the page starts.
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const sessionCamera = 'ORX0000000000000001';
/** A scratch folder (the program's home) whose simulated camera folder holds `sessionCamera`. */
export function sessionScratch(prefix) {
  const work = mkdtempSync(join(tmpdir(), prefix));
  const simDir = join(work, 'sim');
  mkdirSync(simDir);
  writeFileSync(join(simDir, `${sessionCamera}.toml`), '');
  return { work, simDir };
}

/** The device menu's button for the camera, as a screen reader names it. */
export const cameraRow = (action) => `${action}: Dravolune Q218 ORX…${sessionCamera.slice(-8)}`;

export const depthDrawn = (page) =>
  page.locator('[data-testid="preview-card"][data-view="pseudoColor"] canvas[data-drawn="true"]').waitFor();

/** Connects the camera in `page` and shows its depth pane, drawn. */
export async function connectWithDepth(page) {
  await page.getByTestId('loading-overlay').waitFor({ state: 'detached' });
  await page.getByTestId('device-menu').click();
  await page.getByRole('button', { name: cameraRow('Connect') }).click();
  await page.keyboard.press('Escape');
  await page.getByTestId('toggle-pseudoColor').click();
  await depthDrawn(page);
}

/** The start_live_session answers a page receives, as session ids. */
export function watchStarts(page) {
  const ids = [];
  page.on('response', async (response) => {
    if (response.url().endsWith('/ipc/start_live_session') && response.status() === 200)
      ids.push(JSON.parse(await response.text()));
  });
  return ids;
}

/** What the page decided about a live view it had before it was loaded: 'resumed' or 'none'. */
export async function takeBackOutcome(page) {
  await page.waitForFunction(() => document.documentElement.dataset.liveView !== undefined);
  return page.evaluate(() => ({
    outcome: document.documentElement.dataset.liveView,
    session: document.documentElement.dataset.liveViewSession ?? null,
  }));
}
