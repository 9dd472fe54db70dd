// Starts `dravolune-tool --no-window` for a test on a free loopback port and talks to it the way the page
// does (token as a bearer header). Shared by the browser runs and the command-contract test.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { createServer } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const programPath = resolve(process.env.ORX_PROGRAM ?? join(webDir, '..', 'build', 'dravolune-tool'));

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The exit status that tells the test runner a run was skipped (the program or a browser is missing). */
export const SKIP = 77;

/** Ends the run as skipped, saying why. */
export function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

/**
 * The suite's hang guard: a wait for an event ends in a failure after it instead of stalling the run. It is
 * no measure of speed: on a busy two-core machine a frame or a drawn cloud can take many seconds to come.
 */
export const hangGuardMs = 60000;

/** Polls a condition until it holds; the deadline only bounds a run that would otherwise hang. */
export async function waitFor(what, predicate, timeoutMs = hangGuardMs, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

/**
 * One run of the program (`program`, the one under test unless another build is named); its URL (with the
 * token) comes from its standard output or the token file.
 */
export class ProgramRun {
  constructor({ port, simDir, work, index = 1, env = {}, program = programPath }) {
    this.port = port;
    this.tokenFile = join(work, `token-${index}`);
    this.output = '';
    const simEnv = simDir ? { ORX_SIM_DIR: simDir } : {};
    this.child = spawn(program, ['--no-window', '--port', String(port), '--token-file', this.tokenFile], {
      env: { ...process.env, ...simEnv, HOME: work, XDG_DOWNLOAD_DIR: join(work, 'Downloads'), ...env },
      // Outside the source tree, so nothing the program finds by searching upward lands in it.
      cwd: work,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.exited = new Promise((r) => this.child.once('exit', (code, signal) => r({ code, signal })));
    this.child.stdout.on('data', (chunk) => (this.output += chunk));
    this.child.stderr.on('data', (chunk) => (this.output += chunk));
  }

  async ready() {
    const url = await waitFor('the program to print its URL or write its token', async () => {
      if (this.child.exitCode !== null) throw new Error(`program exited with ${this.child.exitCode}:\n${this.output}`);
      const printed = this.output.match(/http:\/\/(?:127\.0\.0\.1|localhost):\d+\/\?token=[0-9A-Za-z_-]+/);
      if (printed) return printed[0];
      if (existsSync(this.tokenFile)) {
        const token = readFileSync(this.tokenFile, 'utf8').trim();
        if (token) return `http://127.0.0.1:${this.port}/?token=${token}`;
      }
      return null;
    });
    this.url = new URL(url);
    this.origin = this.url.origin;
    this.token = this.url.searchParams.get('token');
    await waitFor('the page to be served', async () => {
      try {
        return (await this.fetch('/')).ok;
      } catch {
        return false;
      }
    });
    return this;
  }

  /** fetch with the launch token; a path is taken relative to the program's origin. */
  fetch(url, init = {}) {
    const target = url.startsWith('http') ? url : `${this.origin}${url}`;
    const headers = new Headers(init.headers ?? {});
    headers.set('authorization', `Bearer ${this.token}`);
    return fetch(target, { ...init, headers });
  }

  /**
   * One command over a connection of its own: a kept-alive one left idle between a run's steps may have been
   * closed by the program just as the next command goes out on it.
   */
  command(name, args = {}) {
    return new Promise((resolveReply, reject) => {
      const body = JSON.stringify(args);
      const request = httpRequest(
        `${this.origin}/ipc/${encodeURIComponent(name)}`,
        {
          method: 'POST',
          agent: false,
          headers: {
            authorization: `Bearer ${this.token}`,
            'content-type': 'application/json',
            'content-length': Buffer.byteLength(body),
          },
        },
        (response) => {
          let text = '';
          response.setEncoding('utf8');
          response.on('data', (chunk) => (text += chunk));
          response.on('end', () => resolveReply({ status: response.statusCode, text }));
        },
      );
      request.on('error', (error) => reject(new Error(`${name}: ${error.message}`)));
      request.end(body);
    });
  }

  /** A command that must succeed: its decoded reply, or an error that names the refusal. */
  async call(name, args = {}) {
    const { status, text } = await this.command(name, args);
    if (status !== 200) throw new Error(`${name} answered ${status}: ${text}`);
    return JSON.parse(text);
  }

  async stop() {
    if (this.child.exitCode === null) this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

/** Whether the program serves the built front end rather than the placeholder page of a build without it. */
export async function servesFrontEnd(run) {
  return /assets\/corvel-[\w-]+\.js/.test(await (await run.fetch('/')).text());
}

export const chromiumPath = process.env.ORX_CHROMIUM ?? '/usr/bin/chromium';
export const browserArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
];
// WebGL drawn in software (SwiftShader through ANGLE), for pages that draw with it on a machine without a GPU.
const webglArgs = ['--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];

/** Collects a page's policy violations and uncaught errors into `problems`. */
export function watchPage(page, problems) {
  page.on('console', (message) => {
    const text = message.text();
    if (/Content Security Policy|Refused to|unsafe-eval/i.test(text)) problems.push(`policy violation: ${text}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
}

/** Debian's Chromium, headless, with a fresh profile; policy violations and page errors are collected. */
export async function openBrowser(chromium, profile, problems, { webgl = false } = {}) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: webgl ? [...browserArgs.filter((arg) => arg !== '--disable-gpu'), ...webglArgs] : browserArgs,
    viewport: { width: 1440, height: 900 },
    locale: 'en-US',
  });
  // Playwright's own waits and actions get the suite's hang guard rather than its shorter default.
  context.setDefaultTimeout(hangGuardMs);
  const page = context.pages()[0] ?? (await context.newPage());
  watchPage(page, problems);
  return { context, page };
}
