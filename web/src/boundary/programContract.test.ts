// @vitest-environment node
// Every row of the command table, sent through the real client with its exact arguments to the real
// program (`--no-window`, simulated camera): the program must decode every argument list, and where a
// call can succeed its reply must pass the client's schema. So the client and the program cannot drift.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { ProgramRun, freePort, programPath, waitFor, webDir } from '../../e2e/program.mjs';
import { Channel, createHttpBridge, type HostBridge } from '../host/shim';
import { commandTable, type CommandName } from './commandTable';
import { desktopBoundary } from './desktopBoundary';
import { DesktopBoundaryError } from './errors';
import { compareIds } from '../live/frameSetIds';
import { paletteFor } from '../live/palettes';
import type { CorvelBootstrap, ExposureSettings, DeviceDepthFilterSettings } from './schemas';

const serial = 'ORX0000000000000001';
const palette = Array.from({ length: 1024 }, (_, i) => (i % 4 === 3 ? 255 : i % 256));
const renderOptions = {
  autoRange: true,
  minimumDepthMm: 200,
  maximumDepthMm: 5000,
  spatialFilter: true,
  spatialFilterDeltaMm: 80,
  holeFilling: true,
  holeFillingRadius: 8,
  holeFillingDeltaMm: 200,
};

/** What the program answers when it could not take the arguments at all: these must never appear. */
const decodeFailures = [
  /^invalid args `/,
  /missing required key/,
  /^Command \S+ not found/,
  /^invalid JSON arguments/,
  /not allowed by ACL/,
];

interface Live {
  bootstrap: CorvelBootstrap;
  sessionId: string;
  frameSetId: string;
  tokens: Map<number, string>;
  exposure: ExposureSettings;
  filters: DeviceDepthFilterSettings;
  work: string;
}

type Expect = 'ok' | { codes: string[] } | { failsWith: RegExp } | 'any' | { station: string[] };

/** The 45 command names of the program's own command table, read from its source. */
const programCommands = new Set(
  [
    ...readFileSync(join(webDir, '..', 'src', 'core', 'command_table.cpp'), 'utf8').matchAll(/^\s*\{"([a-z_]+)", "/gm),
  ].map((match) => match[1]),
);

/** Each row's arguments (built from the running session) and what the call must come to. */
const cases: { [K in CommandName]: { params: (live: Live) => unknown[]; expect: Expect } } = {
  getCorvelBootstrap: { params: () => [], expect: 'ok' },
  refreshDevices: { params: () => [], expect: 'ok' },
  getDeviceChangeEpoch: { params: () => [], expect: 'ok' },
  getDiagnostics: { params: () => [], expect: 'ok' },
  clearDiagnostics: { params: () => [], expect: 'ok' },
  exportDiagnostics: { params: (l) => [join(l.work, 'bundle.json')], expect: 'ok' },
  getDeviceExposure: { params: () => [serial], expect: 'ok' },
  applyDeviceExposure: { params: (l) => [serial, l.exposure], expect: 'ok' },
  getDeviceDepthFilters: { params: () => [serial], expect: 'ok' },
  applyDeviceDepthFilters: { params: (l) => [serial, l.filters], expect: 'ok' },
  setCaptureTransport: { params: () => ['uvc'], expect: 'ok' },
  captureTransportCapabilities: { params: () => [], expect: 'ok' },
  // Started once before the others (below); a second start here would replace the session they use.
  startLiveSession: { params: () => [], expect: 'ok' },
  pollLiveFrameSet: { params: (l) => [l.sessionId, null], expect: 'ok' },
  pollLiveStreamFrames: { params: (l) => [l.sessionId, [1, 2, 3], [1, 2, 3]], expect: 'ok' },
  getLiveSessionStatistics: { params: (l) => [l.sessionId], expect: 'ok' },
  // The newest frame set may move on between the poll and the call: then it is reported as replaced.
  sampleLiveFrameSetDepth: {
    params: (l) => [l.sessionId, l.frameSetId, 10, 10],
    expect: { codes: ['LIVE_FRAME_SET_REPLACED'] },
  },
  getLiveFrameSetMemberBytes: {
    params: (l) => [l.sessionId, l.frameSetId, 2],
    expect: { codes: ['LIVE_FRAME_SET_REPLACED'] },
  },
  getLiveStreamFrameBytes: { params: (l) => [l.sessionId, 2, l.tokens.get(2)], expect: 'ok' },
  getLiveDepthRgbaBytes: { params: (l) => [l.sessionId, 1, l.tokens.get(1), renderOptions, palette], expect: 'ok' },
  getLivePointCloudBytes: {
    params: (l) => [
      { sessionId: l.sessionId, frameSetId: l.frameSetId, decimation: 2, minimumDepthMm: 300, maximumDepthMm: 3000 },
    ],
    expect: { codes: ['LIVE_FRAME_SET_REPLACED'] },
  },
  exportLivePointCloud: {
    params: (l) => [
      {
        path: join(l.work, 'cloud.ply'),
        sessionId: l.sessionId,
        frameSetId: l.frameSetId,
        decimation: 2,
        minimumDepthMm: 300,
        maximumDepthMm: 3000,
      },
    ],
    expect: { codes: ['LIVE_FRAME_SET_REPLACED'] },
  },
  snapshotLiveFrameSet: { params: (l) => [l.sessionId, null, null], expect: 'ok' },
  startRecording: { params: (l) => [l.sessionId, serial, join(l.work, 'take.mcap')], expect: 'ok' },
  getRecordingStatus: { params: (l) => [l.sessionId], expect: 'ok' },
  stopRecording: { params: (l) => [l.sessionId], expect: 'ok' },
  runAccuracyProbe: {
    params: (l) => [{ sessionId: l.sessionId, left: 200, top: 120, width: 64, height: 64, currentDistanceMm: 1000 }],
    expect: 'ok',
  },
  accuracyProbeProgress: { params: (l) => [l.sessionId], expect: 'ok' },
  // Station rows: the program (its station pointed at a configuration that does not exist) answers in the
  // station's own form, a `code` and an `error`, which a command the program does not register never does.
  listStationSerialPorts: { params: () => [], expect: { station: ['station_config'] } },
  setStationSerialPort: { params: () => ['/dev/null'], expect: { station: ['station_config'] } },
  loadStationConfig: { params: (l) => [join(l.work, 'missing.toml')], expect: { station: ['station_config'] } },
  probeStationArm: { params: () => [], expect: { station: ['source_unavailable'] } },
  // The simulated scene shows no chessboard; a frame not yet grabbed is the other honest answer.
  detectStationChessboard: {
    params: () => ['8x6'],
    expect: { station: ['chessboard_not_found', 'chessboard_frame_unavailable'] },
  },
  stationCalibrationSummary: { params: () => [], expect: { station: ['station_config'] } },
  queryDeviceInfo: { params: () => [serial], expect: 'ok' },
  uploadFirmwareUsb: {
    params: (l) => [serial, join(l.work, 'missing.tar.gz'), new Channel()],
    expect: { failsWith: /^USB OTA firmware package does not exist or is not a regular file: / },
  },
  uploadCalibrationUsb: {
    params: (l) => [serial, join(l.work, 'missing.tar.gz'), new Channel()],
    expect: { failsWith: /^USB calibration package does not exist or is not a regular file: / },
  },
  // Last: it ends the session the rows above use.
  stopLiveSession: { params: (l) => [l.sessionId], expect: 'ok' },
};

type Outcome = { ok: true; value: unknown } | { ok: false; code: string; text: string };

async function attempt(name: CommandName, params: unknown[]): Promise<Outcome> {
  const method = desktopBoundary[name] as (...args: unknown[]) => Promise<unknown>;
  try {
    return { ok: true, value: await method(...params) };
  } catch (failure) {
    if (failure instanceof DesktopBoundaryError)
      return { ok: false, code: failure.detail.code, text: failure.detail.raw };
    return { ok: false, code: '', text: failure instanceof Error ? failure.message : String(failure) };
  }
}

const built = existsSync(programPath);

describe.skipIf(!built)('every client call against the program', () => {
  let run: ProgramRun;
  let work: string;
  let live: Live;
  let bridge: HostBridge;
  // The shared test set-up removes the bridge after every test.
  beforeEach(() => {
    globalThis.__ORX_BRIDGE__ = bridge;
  });
  const exercised = new Map<CommandName, Outcome>();

  const use = async (name: CommandName, params: unknown[]) => {
    const outcome = await attempt(name, params);
    exercised.set(name, outcome);
    return outcome;
  };

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'orx-contract-'));
    const simDir = join(work, 'sim');
    mkdirSync(simDir);
    mkdirSync(join(work, 'Downloads'));
    writeFileSync(join(simDir, `${serial}.toml`), '');
    // A station configuration that does not exist, so the station rows' answers do not depend on the
    // environment the test runs in.
    const env = { VELNOR_STATION_CONFIG: join(work, 'no-station.toml') };
    run = await new ProgramRun({ port: await freePort(), simDir, work, env }).ready();
    bridge = createHttpBridge(run.origin, (input, init) => run.fetch(String(input), init));
    globalThis.__ORX_BRIDGE__ = bridge;

    const bootstrap = (await use('getCorvelBootstrap', [])) as Outcome;
    if (!bootstrap.ok) throw new Error(`bootstrap failed: ${bootstrap.text}`);
    const boot = bootstrap.value as CorvelBootstrap;
    const profile = (streamId: number) =>
      boot.profiles.find((p) => p.streamId === streamId && p.previewSupport.supported)!;
    const started = await use('startLiveSession', [
      {
        serial,
        primaryStreamId: 1,
        primaryProfileIndex: profile(1).profileIndex,
        leftProfileIndex: profile(2).profileIndex,
        rightProfileIndex: profile(3).profileIndex,
      },
    ]);
    if (!started.ok) throw new Error(`the live session did not start: ${started.text}`);
    const sessionId = started.value as string;
    const tokens = new Map<number, string>();
    await waitFor('a descriptor of every stream', async () => {
      const polled = await desktopBoundary.pollLiveStreamFrames(sessionId, [1, 2, 3], [1, 2, 3]);
      for (const frame of polled?.frames ?? []) tokens.set(frame.streamId, frame.token);
      return tokens.has(1) && tokens.has(2) && tokens.has(3);
    });
    const exposure = await desktopBoundary.getDeviceExposure(serial);
    const filters = await desktopBoundary.getDeviceDepthFilters(serial);
    live = { bootstrap: boot, sessionId, frameSetId: '', tokens, exposure, filters, work };
  }, 30000);

  afterAll(async () => {
    delete globalThis.__ORX_BRIDGE__;
    await run?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('has a case for every row of the table, and every row names a command of the program', () => {
    expect(Object.keys(cases).sort()).toEqual(Object.keys(commandTable).sort());
    expect(programCommands.size).toBe(45);
    for (const row of Object.values(commandTable)) expect(programCommands).toContain(row.command);
  });

  it('the frame-scheme form of the depth render answers a payload of the frame size', async () => {
    const depth = live.bootstrap.profiles.find((p) => p.streamId === 1)!;
    const paletteBytes = Uint8Array.from(palette);
    const token = live.tokens.get(1)!;
    const rendered = await desktopBoundary.getLiveDepthRgba(live.sessionId, 1, token, renderOptions, paletteBytes);
    expect(rendered.rgba.length).toBe(depth.width * depth.height * 4);
    expect(rendered.autoRange).toBe(true);
    expect(rendered.minimumDepthMm).toBeLessThan(rendered.maximumDepthMm);
  });

  it('the frame scheme answers a depth render in its compact form when asked: one byte a pixel', async () => {
    const depth = live.bootstrap.profiles.find((p) => p.streamId === 1)!;
    const fixed = { ...renderOptions, autoRange: false, minimumDepthMm: 300, maximumDepthMm: 4000 };
    const url = bridge.orxframeUrl(`${live.sessionId}/1`, {
      t: live.tokens.get(1)!,
      options: JSON.stringify(fixed),
      palette: 'turbo',
      encoding: 'indexed',
    });
    const reply = await (bridge.fetch ?? fetch)(url);
    expect(reply.status).toBe(200);
    const bytes = new Uint8Array(await reply.arrayBuffer());
    expect(String.fromCharCode(...bytes.subarray(0, 4))).toBe('ORXI');
    expect(bytes.length).toBe(16 + (bytes[7] + 1) * 4 + depth.width * depth.height);
  });

  it('the frame scheme answers an infrared frame as its JPEG', async () => {
    const reply = await (bridge.fetch ?? fetch)(bridge.orxframeUrl(`${live.sessionId}/2`, { t: live.tokens.get(2)! }));
    expect(reply.status).toBe(200);
    expect(reply.headers.get('content-type')).toBe('image/jpeg');
    expect([...new Uint8Array(await reply.arrayBuffer()).subarray(0, 2)]).toEqual([0xff, 0xd8]);
  });

  it("a point cloud asked for by the page's newest frame set may come from a newer one, only when allowed", async () => {
    const first = await waitFor('a complete frame set', () => desktopBoundary.pollLiveFrameSet(live.sessionId, null));
    await waitFor('a newer frame set', () => desktopBoundary.pollLiveFrameSet(live.sessionId, first.frameSetId));
    const request = {
      sessionId: live.sessionId,
      frameSetId: first.frameSetId,
      decimation: 4,
      minimumDepthMm: 0,
      maximumDepthMm: 65535,
    };
    const cloud = await desktopBoundary.getLivePointCloud({ ...request, newer: true });
    expect(compareIds(cloud.frameSetId, first.frameSetId)).toBe(1);
    expect(cloud.pointCount).toBeGreaterThan(0);
    await expect(desktopBoundary.getLivePointCloud(request)).rejects.toMatchObject({
      detail: { code: 'LIVE_FRAME_SET_REPLACED' },
    });
  });

  it.each(['turbo', 'viridis', 'magma'] as const)(
    "a depth render by the colour map name %s colours as the client's own palette of that map",
    async (map) => {
      const token = live.tokens.get(1)!;
      const fixed = { ...renderOptions, autoRange: false, minimumDepthMm: 300, maximumDepthMm: 4000 };
      const named = await desktopBoundary.getLiveDepthRgba(live.sessionId, 1, token, fixed, new Uint8Array(0), map);
      const spelt = await desktopBoundary.getLiveDepthRgbaBytes(live.sessionId, 1, token, fixed, [...paletteFor(map)]);
      // Compared as bytes in one step: an element-wise deep comparison of a megabyte takes seconds.
      expect(named.rgba.length).toBe(spelt.length - 16);
      expect(Buffer.compare(named.rgba, spelt.subarray(16))).toBe(0);
    },
  );

  it.each(
    Object.keys(cases).filter((name) => name !== 'getCorvelBootstrap' && name !== 'startLiveSession') as CommandName[],
  )(
    '%s',
    async (name) => {
      if (['sampleLiveFrameSetDepth', 'getLiveFrameSetMemberBytes', 'exportLivePointCloud'].includes(name)) {
        const frameSet = await waitFor('a complete frame set', () =>
          desktopBoundary.pollLiveFrameSet(live.sessionId, null),
        );
        live.frameSetId = frameSet.frameSetId;
      }
      const { params, expect: wanted } = cases[name];
      const outcome = await use(name, params(live));
      // A poll delivers newer frames of the streams already fetched: their tokens replace the old ones.
      if (name === 'pollLiveStreamFrames' && outcome.ok) {
        const reply = outcome.value as { frames: { streamId: number; token: string }[] } | null;
        for (const frame of reply?.frames ?? []) live.tokens.set(frame.streamId, frame.token);
      }
      if (!outcome.ok) for (const pattern of decodeFailures) expect(outcome.text).not.toMatch(pattern);
      if (wanted === 'ok') expect(outcome).toMatchObject({ ok: true });
      else if (wanted === 'any') return;
      else if ('station' in wanted) {
        // The client folds several of these answers into its fallbacks, so the program's own answer is
        // read as well, with the same arguments.
        const row = commandTable[name] as { command: string; args: (...p: unknown[]) => Record<string, unknown> };
        const raw = await run.command(row.command, row.args(...params(live)));
        expect(raw.text).not.toMatch(/^Command \S+ not found/);
        const answer = JSON.parse(raw.text) as { code?: unknown; error?: unknown };
        expect(wanted.station).toContain(answer.code);
        expect(typeof answer.error).toBe('string');
      } else if ('codes' in wanted) {
        if (!outcome.ok) expect(wanted.codes).toContain(outcome.code);
      } else {
        expect(outcome.ok).toBe(false);
        if (!outcome.ok) expect(outcome.text).toMatch(wanted.failsWith);
      }
    },
    30000,
  );

  it('the earlier exercised rows also passed their checks', () => {
    for (const name of ['getCorvelBootstrap', 'startLiveSession'] as CommandName[]) {
      expect(exercised.get(name)).toMatchObject({ ok: true });
    }
  });
});
