// The command client against a fake bridge: what it sends, which replies it accepts, and how every
// failure is mapped to one error record.
import { describe, expect, it, vi } from 'vitest';
import bootstrapSim from '../__fixtures__/bootstrap-sim.json';
import diagnosticsRing from '../__fixtures__/diagnostics-ring.json';
import exportExists from '../__fixtures__/command-error-export-exists.json';
import { orxframeUrl, type HostBridge } from '../host/shim';
import { paletteFor } from '../live/palettes';
import { desktopBoundary, setPathPrompter, toBytes } from './desktopBoundary';
import { decodeDepthRgba } from './depthRgba';
import { DesktopBoundaryError } from './errors';
import { fixtureBootstrap } from './fixture';
import { CorvelBootstrapSchema } from './schemas';

function installBridge(handler: (command: string, args: Record<string, unknown>) => unknown) {
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => handler(command, args));
  const bridge: HostBridge = {
    invoke,
    orxframeUrl: (path) => `http://127.0.0.1/orxframe/${path}`,
    channelUrl: (id) => `http://127.0.0.1/channel/${id}`,
  };
  globalThis.__ORX_BRIDGE__ = bridge;
  return invoke;
}

const reject = (value: unknown) => () => {
  throw value;
};

async function failure(promise: Promise<unknown>): Promise<DesktopBoundaryError> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(DesktopBoundaryError);
    return error as DesktopBoundaryError;
  }
  throw new Error('expected a failure');
}

const statistics = {
  sessionId: '7',
  emittedFrameSets: '10',
  rejectedMetadata: '0',
  rejectedRepeated: '0',
  rejectedDuplicate: '0',
  droppedOverflow: '0',
  droppedIncomplete: '1',
  consumerReplaced: '0',
  streamReplaced: '0',
  streamFrames: '30',
  streamGateHeld: '0',
  streamGateOverwritten: '0',
  streamPairs: '10',
  workerRounds: '40',
  workerFrames: '30',
  workerError: null,
};

const member = {
  streamId: 1,
  formatId: 1,
  width: 640,
  height: 384,
  strideBytes: 1280,
  mediaType: 'depth16le',
  dataSize: 491520,
};

describe('replies shaped as the program sends them', () => {
  it.each([
    ['get_corvel_bootstrap', () => desktopBoundary.getCorvelBootstrap(), bootstrapSim],
    ['get_diagnostics', () => desktopBoundary.getDiagnostics(), diagnosticsRing],
    ['refresh_devices', () => desktopBoundary.refreshDevices(), bootstrapSim.devices],
    ['get_device_change_epoch', () => desktopBoundary.getDeviceChangeEpoch(), '3'],
  ])('%s parses', async (command, call, reply) => {
    const invoke = installBridge((name) => (name === command ? reply : undefined));
    await expect(call()).resolves.toEqual(reply);
    expect(invoke).toHaveBeenCalledWith(command, {});
  });
});

describe('reply validation', () => {
  const device = bootstrapSim.devices[0];
  it.each([
    ['lower-case serial', { ...device, serial: 'ORX000000000000000a' }],
    ['short serial', { ...device, serial: 'ORX00000001' }],
    ['unknown state', { ...device, state: 'gone' }],
  ])('a device with %s fails the bootstrap with the enumeration fallback', async (_name, bad) => {
    installBridge(() => ({ ...bootstrapSim, devices: [bad] }));
    const error = await failure(desktopBoundary.getCorvelBootstrap());
    expect(error.detail).toMatchObject({
      code: 'DEVICE_ENUMERATION_FAILED',
      subsystem: 'device',
      retryable: true,
      messageKey: 'errors.deviceEnumerationFailed',
      actionKey: 'actions.retry',
      severity: 'error',
      context: {},
    });
    expect(error.detail.raw).toMatch(/^devices\.0\.(serial|state): /);
    expect(error.message).toBe(error.detail.raw);
  });

  it('a frame set with two members fails the poll', async () => {
    installBridge(() => ({ sessionId: '1', frameSetId: '2', nativeTimestampUs: '3', members: [member, member] }));
    const error = await failure(desktopBoundary.pollLiveFrameSet('1', null));
    expect(error.detail.code).toBe('LIVE_SESSION_POLL_FAILED');
  });

  it.each([
    ['extra counters are dropped', { ...statistics, futureCounter: '5' }],
    ['streamRepeated may be missing', statistics],
    ['streamRepeated may be present', { ...statistics, streamRepeated: '4' }],
  ])('statistics: %s', async (_name, reply) => {
    installBridge(() => reply);
    const parsed = await desktopBoundary.getLiveSessionStatistics('7');
    expect(parsed).not.toHaveProperty('futureCounter');
    expect(parsed.droppedIncomplete).toBe('1');
  });

  it.each([
    ['a number id', 7],
    ['a signed text', '-7'],
    ['an empty text', ''],
  ])('a session id given as %s is refused', async (_name, reply) => {
    installBridge(() => reply);
    const error = await failure(
      desktopBoundary.startLiveSession({
        serial: 'ORX0000000000000001',
        primaryStreamId: 1,
        primaryProfileIndex: 0,
        leftProfileIndex: 1,
        rightProfileIndex: 2,
      }),
    );
    expect(error.detail.code).toBe('LIVE_SESSION_START_FAILED');
  });

  it.each([
    [{ confidenceThreshold: 0.5, minimumDepthMm: 3000, maximumDepthMm: 200, spatialFilterDeltaQ4: 16 }, false],
    [{ confidenceThreshold: 0.5, minimumDepthMm: 3000, maximumDepthMm: 0, spatialFilterDeltaQ4: 16 }, true],
    [{ confidenceThreshold: 0.5, minimumDepthMm: 200, maximumDepthMm: 200, spatialFilterDeltaQ4: 16 }, true],
    [{ confidenceThreshold: 1.5, minimumDepthMm: 0, maximumDepthMm: 0, spatialFilterDeltaQ4: 16 }, false],
  ])('depth filter settings %j accepted: %s', async (reply, accepted) => {
    installBridge(() => reply);
    const call = desktopBoundary.getDeviceDepthFilters('ORX0000000000000001');
    if (accepted) await expect(call).resolves.toEqual(reply);
    else {
      const error = await failure(call);
      expect(error.detail.code).toBe('CONTROL_READ_FAILED');
      if (reply.minimumDepthMm === 3000)
        expect(error.detail.raw).toBe('maximumDepthMm: minimumDepthMm must not exceed maximumDepthMm');
    }
  });
});

// After the arm's program was replaced on another port, the chosen port is not the one the station has
// open until a configuration is loaded: both replies must keep saying which port is in use and whether
// the choice took effect.
describe('station serial port replies', () => {
  const listing = {
    activePort: '/dev/pts/3',
    configBaselineMm: 50,
    configPath: '/home/op/scripts/config.trovik.toml',
    currentPort: '/dev/pts/7',
    note: null,
    ports: [
      {
        path: '/dev/pts/7',
        kind: 'usbSerial',
        vendorId: 6790,
        productId: 29987,
        manufacturer: null,
        product: null,
        serialNumber: null,
        driver: null,
      },
    ],
    selectionApplied: false,
  };
  it.each([
    ['list_station_serial_ports', () => desktopBoundary.listStationSerialPorts(), listing],
    ['set_station_serial_port', () => desktopBoundary.setStationSerialPort('/dev/pts/7'), listing],
    [
      'list_station_serial_ports',
      () => desktopBoundary.listStationSerialPorts(),
      { ...listing, activePort: null, currentPort: '', ports: [], selectionApplied: true },
    ],
  ])('%s keeps the port in use', async (command, call, result) => {
    installBridge((name) => (name === command ? { ok: true, result } : undefined));
    await expect(call()).resolves.toEqual({ ok: true, result });
  });
});

const filters = { confidenceThreshold: 0.5, minimumDepthMm: 200, maximumDepthMm: 5000, spatialFilterDeltaQ4: 16 };

describe('what is sent', () => {
  it.each([
    [
      () => desktopBoundary.getDeviceExposure('ORX0000000000000001'),
      'read_device_exposure',
      { serial: 'ORX0000000000000001' },
    ],
    [() => desktopBoundary.stopLiveSession('9'), 'stop_live_session', { sessionId: '9' }],
    [
      () => desktopBoundary.pollLiveFrameSet('9', '41'),
      'poll_live_frame_set',
      { sessionId: '9', afterFrameSetId: '41' },
    ],
    [
      () => desktopBoundary.pollLiveFrameSet('9', '41', 100),
      'poll_live_frame_set',
      { sessionId: '9', afterFrameSetId: '41', waitMs: 100 },
    ],
    [
      () => desktopBoundary.pollLiveStreamFrames('9', [2], [1, 2], 100),
      'poll_live_stream_frames',
      { sessionId: '9', streamIds: [2], activeStreamIds: [1, 2], waitMs: 100 },
    ],
    [
      () => desktopBoundary.chooseSnapshot('9'),
      'snapshot_live_frame_set',
      { request: { sessionId: '9', frameSetId: null, destination: null } },
    ],
    [
      () => desktopBoundary.chooseRecording('9', 'ORX0000000000000001'),
      'start_recording',
      { request: { sessionId: '9', serial: 'ORX0000000000000001', destination: null } },
    ],
    [
      () => desktopBoundary.loadStationConfig('/etc/station.toml'),
      'load_station_config',
      { path: '/etc/station.toml' },
    ],
    [
      () => desktopBoundary.applyDeviceDepthFilters('ORX0000000000000001', filters),
      'apply_device_depth_filters',
      { request: { serial: 'ORX0000000000000001', settings: filters } },
    ],
  ])('%#: %s', async (call, command, args) => {
    const invoke = installBridge(() => null);
    await call().catch(() => undefined);
    expect(invoke).toHaveBeenCalledWith(command, args);
  });
});

describe('failures', () => {
  it('a CommandError rejection keeps its own code', async () => {
    const record = {
      ...exportExists,
      code: 'LIVE_SESSION_INVALID_SELECTION',
      subsystem: 'session',
      messageKey: 'errors.liveSessionFailed',
      raw: 'indices must be distinct',
    };
    installBridge(reject(record));
    const error = await failure(
      desktopBoundary.startLiveSession({
        serial: 'ORX0000000000000001',
        primaryStreamId: 1,
        primaryProfileIndex: 0,
        leftProfileIndex: 0,
        rightProfileIndex: 2,
      }),
    );
    expect(error.detail).toEqual(record);
  });

  it.each([
    ['a plain text', 'Command get_diagnostics not found', 'Command get_diagnostics not found'],
    ['an Error', new Error('host unreachable: connection refused'), 'host unreachable: connection refused'],
    ['a record that is not a CommandError', { message: 'odd' }, '{"message":"odd"}'],
  ])('a rejection that is %s becomes the fallback with its text as raw', async (_name, value, raw) => {
    installBridge(reject(value));
    const error = await failure(desktopBoundary.getDiagnostics());
    expect(error.detail).toEqual({
      code: 'DIAGNOSTICS_READ_FAILED',
      severity: 'error',
      subsystem: 'diagnostics',
      retryable: true,
      messageKey: 'errors.diagnosticsFailed',
      actionKey: 'actions.retry',
      context: {},
      raw,
    });
  });

  it('station calls hand a structured rejection back as a value and rethrow anything else unchanged', async () => {
    installBridge(reject({ ok: false, error: 'config file missing' }));
    await expect(desktopBoundary.loadStationConfig('/x.toml')).resolves.toEqual({
      ok: false,
      error: 'config file missing',
    });
    installBridge(reject('Command load_station_config not found'));
    await expect(desktopBoundary.loadStationConfig('/x.toml')).rejects.toBe('Command load_station_config not found');
  });
});

describe('without the desktop runtime', () => {
  it('the fixture itself passes the bootstrap schema', () => {
    expect(CorvelBootstrapSchema.parse(fixtureBootstrap())).toEqual(fixtureBootstrap());
  });

  it('answers from the fixture', async () => {
    await expect(desktopBoundary.getCorvelBootstrap()).resolves.toEqual(fixtureBootstrap());
    await expect(desktopBoundary.getDeviceChangeEpoch()).resolves.toBe('0');
    await expect(desktopBoundary.getDiagnostics()).resolves.toEqual([]);
    await expect(desktopBoundary.pollLiveFrameSet('1', null)).resolves.toBeNull();
  });

  it.each([
    [
      () => desktopBoundary.getDeviceExposure('ORX0000000000000001'),
      'CONTROL_UNAVAILABLE',
      'Device exposure reads require the desktop runtime',
    ],
    [
      () =>
        desktopBoundary.startLiveSession({
          serial: 'x',
          primaryStreamId: 1,
          primaryProfileIndex: 0,
          leftProfileIndex: 1,
          rightProfileIndex: 2,
        }),
      'LIVE_SESSION_UNAVAILABLE',
      'Live sessions require the desktop runtime',
    ],
    [
      () => desktopBoundary.getLiveSessionStatistics('1'),
      'PROTOCOL_INVALID_RESPONSE',
      'Live session requires the desktop runtime',
    ],
    [
      () =>
        desktopBoundary.exportLivePointCloud({
          path: '/tmp/a.ply',
          sessionId: '1',
          frameSetId: '2',
          decimation: 2,
          minimumDepthMm: 300,
          maximumDepthMm: 3000,
        }),
      'POINT_CLOUD_UNAVAILABLE',
      'PLY export requires the desktop runtime',
    ],
  ])('%#: throws %s at once', async (call, code, raw) => {
    const error = await failure(call());
    expect(error.detail.code).toBe(code);
    expect(error.detail.raw).toBe(raw);
  });
});

describe('support bundle export', () => {
  it('asks for the path in the page when there is no native dialog, then exports there', async () => {
    const invoke = installBridge((command) => {
      if (command === 'plugin:dialog|save') throw 'no window to show a dialog in';
      return null;
    });
    const prompter = vi.fn(async () => '/tmp/bundle.json');
    setPathPrompter(prompter);
    await desktopBoundary.chooseDiagnosticsExport();
    setPathPrompter(undefined);
    expect(prompter).toHaveBeenCalledWith(
      expect.objectContaining({ defaultPath: 'dravolune-q218-support-bundle.json' }),
    );
    expect(invoke).toHaveBeenLastCalledWith('export_diagnostics', { request: { path: '/tmp/bundle.json' } });
  });

  it('a cancelled dialog does not call the command', async () => {
    const invoke = installBridge(() => null);
    await desktopBoundary.chooseDiagnosticsExport();
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it("the backend's refusal reaches the caller with its own record", async () => {
    installBridge((command) => {
      if (command === 'plugin:dialog|save') return '/tmp/bundle.json';
      throw exportExists;
    });
    const error = await failure(desktopBoundary.chooseDiagnosticsExport());
    expect(error.detail).toEqual(exportExists);
  });

  it('a dialog failure without a prompt maps to the dialog fallback', async () => {
    installBridge(reject('dialog crashed'));
    const error = await failure(desktopBoundary.chooseDiagnosticsExport());
    expect(error.detail.code).toBe('DIAGNOSTICS_EXPORT_DIALOG_FAILED');
  });
});

describe('point-cloud export', () => {
  const request = { sessionId: '7', frameSetId: '41', decimation: 2, minimumDepthMm: 300, maximumDepthMm: 3000 };
  const replaced = { ...exportExists, code: 'LIVE_FRAME_SET_REPLACED', subsystem: 'session', raw: 'replaced' };
  const written = (frameSetId: string) => ({
    frameSetId,
    path: '/tmp/c.ply',
    pointCount: 8,
    unit: 'metres',
    coordinateSystem: '+X right, +Y down, +Z forward',
  });

  // However fast frame sets replace the one on screen, the second try cannot be outrun: it asks for
  // that one or whichever replaced it.
  it.each([
    { case: 'the frame set on screen', answers: [written('41')], sent: [false], frameSetId: '41' },
    {
      case: 'a replaced one, then the newest',
      answers: [replaced, written('44')],
      sent: [false, true],
      frameSetId: '44',
    },
  ])('$case', async ({ answers, sent, frameSetId }) => {
    const queue = [...answers];
    const invoke = installBridge((command) => {
      if (command === 'plugin:dialog|save') return '/tmp/c.ply';
      const answer = queue.shift();
      if (answer && 'code' in answer) throw answer;
      return answer;
    });
    const result = await desktopBoundary.choosePointCloudExport({ ...request, newer: true });
    expect(result?.frameSetId).toBe(frameSetId);
    const calls = invoke.mock.calls.filter(([command]) => command === 'export_live_point_cloud');
    expect(calls.map(([, args]) => args?.newer === true)).toEqual(sent);
    for (const [, args] of calls) expect(args?.request).toEqual({ ...request, path: '/tmp/c.ply' });
  });

  it.each([
    { case: 'another failure is not retried', answers: [exportExists], tries: 1, code: exportExists.code },
    { case: 'a second replacement ends it', answers: [replaced, replaced], tries: 2, code: 'LIVE_FRAME_SET_REPLACED' },
  ])('$case', async ({ answers, tries, code }) => {
    const queue = [...answers];
    const invoke = installBridge((command) => {
      if (command === 'plugin:dialog|save') return '/tmp/c.ply';
      throw queue.shift();
    });
    const error = await failure(desktopBoundary.choosePointCloudExport(request));
    expect(error.detail.code).toBe(code);
    expect(invoke.mock.calls.filter(([command]) => command === 'export_live_point_cloud')).toHaveLength(tries);
  });
});

describe('byte replies', () => {
  it.each([
    ['an ArrayBuffer', new Uint8Array([1, 2, 3]).buffer, [1, 2, 3]],
    ['a typed view into a larger buffer', new Uint8Array([9, 1, 2, 9]).subarray(1, 3), [1, 2]],
    ['a number list', [4, 5, 255], [4, 5, 255]],
  ])('%s', (_name, reply, bytes) => {
    expect([...toBytes(reply)]).toEqual(bytes);
  });

  it('anything else fails with the binary message', async () => {
    installBridge(() => ({ bytes: 'AAEC' }));
    const error = await failure(desktopBoundary.getLiveStreamFrameBytes('1', 2, '3'));
    expect(error.detail).toMatchObject({
      code: 'LIVE_STREAM_FRAME_FAILED',
      raw: 'IPC binary response was not binary data',
    });
  });
});

describe('rendered depth payload', () => {
  const header = (magic: string, version: number, flags: number, min: number, max: number) => {
    const bytes = new Uint8Array(16 + 8);
    bytes.set(
      [...magic].map((c) => c.charCodeAt(0)),
      0,
    );
    const view = new DataView(bytes.buffer);
    view.setUint16(4, version, true);
    view.setUint16(6, flags, true);
    view.setUint32(8, min, true);
    view.setUint32(12, max, true);
    bytes.fill(7, 16);
    return bytes;
  };

  it('reads the range, the auto flag and the pixels after the header', () => {
    const decoded = decodeDepthRgba(header('ORXR', 1, 1, 950, 1050));
    expect(decoded).toMatchObject({ minimumDepthMm: 950, maximumDepthMm: 1050, autoRange: true });
    expect([...decoded.rgba]).toEqual(new Array(8).fill(7));
    const pane = new Uint8ClampedArray(8);
    decoded.picture.writeInto(pane);
    expect([...pane]).toEqual(new Array(8).fill(7));
  });

  /** The compact form of `pixels` (RGBA words): their colour table in order of first use, one index each. */
  const indexed = (pixels: number[], flags = 1, offset = 0) => {
    const table = [...new Set(pixels)];
    const bytes = new Uint8Array(offset + 16 + table.length * 4 + pixels.length);
    const view = new DataView(bytes.buffer, offset);
    bytes.set([0x4f, 0x52, 0x58, 0x49, 1, 0, flags, table.length - 1], offset);
    view.setUint32(8, 300, true);
    view.setUint32(12, 4000, true);
    table.forEach((colour, i) => view.setUint32(16 + 4 * i, colour, false));
    pixels.forEach((colour, i) => (bytes[offset + 16 + table.length * 4 + i] = table.indexOf(colour)));
    return bytes.subarray(offset);
  };
  const rgbaOf = (pixels: number[]) => pixels.flatMap((c) => [c >>> 24, (c >>> 16) & 255, (c >>> 8) & 255, c & 255]);

  it.each([
    [
      'pixels without depth and two colours',
      [0x000000ff, 0x30_50_f0_ff, 0x30_50_f0_ff, 0x000000ff, 0x01_02_03_ff],
      1,
      0,
    ],
    ['one colour, fixed range', [0x10_20_30_ff, 0x10_20_30_ff], 0, 0],
    ['a payload at an odd offset of its buffer', [0x000000ff, 0xff_00_00_ff, 0x00_ff_00_ff], 1, 3],
    ['256 colours', Array.from({ length: 300 }, (_, i) => (((i % 256) << 8) | 0xff) >>> 0), 1, 0],
  ])('the compact form of %s expands to the RGBA pixels it stands for', (_name, pixels, flags, offset) => {
    const decoded = decodeDepthRgba(indexed(pixels, flags, offset));
    expect(decoded).toMatchObject({ minimumDepthMm: 300, maximumDepthMm: 4000, autoRange: flags === 1 });
    // Written straight into a pane's reused buffer, whatever it held and wherever it starts in its memory.
    expect(decoded.picture.byteLength).toBe(pixels.length * 4);
    for (const start of [0, 1]) {
      const pane = new Uint8ClampedArray(new ArrayBuffer(start + pixels.length * 4), start).fill(9);
      decoded.picture.writeInto(pane);
      expect([...pane]).toEqual(rgbaOf(pixels));
    }
    // A buffer smaller than the picture takes its first pixels.
    const small = new Uint8ClampedArray(4);
    decoded.picture.writeInto(small);
    expect([...small]).toEqual(rgbaOf(pixels).slice(0, 4));
    expect([...decoded.rgba]).toEqual(rgbaOf(pixels));
  });

  it('a compact form whose colour table is cut short is refused', () => {
    const cut = indexed([0x000000ff, 0x01_02_03_ff]).subarray(0, 16 + 4);
    expect(() => decodeDepthRgba(cut)).toThrow('invalid depth RGBA frame header');
  });

  it.each([
    ['a short payload', new Uint8Array(15), 'invalid depth RGBA frame header'],
    ['another magic', header('ORXP', 1, 0, 1, 2), 'invalid depth RGBA frame header'],
    ['another version', header('ORXR', 2, 0, 1, 2), 'unsupported depth RGBA header version 2'],
  ])('%s is refused', (_name, payload, message) => {
    expect(() => decodeDepthRgba(payload)).toThrow(message);
  });

  it('the address names the colour map instead of spelling out its palette, and stays short at its longest', async () => {
    const urls: string[] = [];
    installBridge(() => null);
    globalThis.__ORX_BRIDGE__!.orxframeUrl = (path, query) => orxframeUrl('http://127.0.0.1:65535', path, query);
    globalThis.__ORX_BRIDGE__!.fetch = async (url) => {
      urls.push(url);
      return new Response(payload, { status: 200 });
    };
    const payload = new Uint8Array(16 + 4);
    payload.set([0x4f, 0x52, 0x58, 0x52, 1]);
    const widest = 4294967295;
    const largest = {
      autoRange: false,
      minimumDepthMm: widest,
      maximumDepthMm: widest,
      spatialFilter: false,
      spatialFilterDeltaMm: 65535,
      holeFilling: false,
      holeFillingRadius: 65535,
      holeFillingDeltaMm: 65535,
    };
    const longestId = '18446744073709551615';
    for (const map of ['turbo', 'viridis', 'magma'] as const) {
      await desktopBoundary.getLiveDepthRgba(longestId, widest, longestId, largest, paletteFor(map), map);
    }
    for (const [index, map] of ['turbo', 'viridis', 'magma'].entries()) {
      const query = new URL(urls[index]).searchParams;
      expect(query.get('palette')).toBe(map);
      expect(query.get('encoding')).toBe('indexed');
      expect(JSON.parse(query.get('options')!)).toEqual(largest);
      // Far inside the program's 8 KB request line, and inside the 2 KB that proxies commonly pass.
      expect(urls[index].length).toBeLessThan(2048);
    }
  });

  it('a refused scheme fetch throws the CommandError it carries', async () => {
    const record = { ...exportExists, code: 'LIVE_FRAME_SET_REPLACED', subsystem: 'session', raw: 'replaced' };
    installBridge(() => null);
    globalThis.__ORX_BRIDGE__!.fetch = async () => new Response(JSON.stringify(record), { status: 410 });
    const error = await failure(
      desktopBoundary.getLiveDepthRgba(
        '7',
        1,
        '3',
        {
          autoRange: true,
          minimumDepthMm: 200,
          maximumDepthMm: 5000,
          spatialFilter: false,
          spatialFilterDeltaMm: 80,
          holeFilling: false,
          holeFillingRadius: 8,
          holeFillingDeltaMm: 200,
        },
        new Uint8Array(1024),
      ),
    );
    expect(error.detail).toEqual(record);
  });
});
