// The live loops against a scripted backend and a fake clock: the status table, what reaches the frame
// store, what each poll asks for, and which failures are reported how often.
import { afterEach, describe, expect, it } from 'vitest';
import { DesktopBoundaryError } from '../boundary/errors';
import type { LiveFrameSetReply, LiveStreamFramesReply } from '../boundary/schemas';
import type { LiveStatus } from '../shell/useDevices';
import { pollWaitMs, startLiveLoops, type LiveBoundary, type LiveLoops } from './liveLoop';
import * as store from './liveFrameStore';

const request = {
  serial: 'ORX0000000000000001',
  primaryStreamId: 1,
  primaryProfileIndex: 0,
  leftProfileIndex: 1,
  rightProfileIndex: 2,
};
const member = (streamId: number) => ({
  streamId,
  formatId: streamId === 1 ? 1 : 2,
  width: 640,
  height: streamId === 1 ? 384 : 480,
  strideBytes: streamId === 1 ? 1280 : 0,
  mediaType: streamId === 1 ? ('depth16le' as const) : ('image/jpeg' as const),
  dataSize: 100,
});
const frameSet = (id: string, streams = [1, 2, 3]): LiveFrameSetReply => ({
  sessionId: '7',
  frameSetId: id,
  nativeTimestampUs: '1',
  members: streams.map(member),
});
const frame = (streamId: number, token: string, syncFlags = 0) => ({
  ...member(streamId),
  frameSetId: token,
  nativeSequence: 1,
  deviceTimestampUs: '1',
  syncFlags,
  token,
});
const failure = (code: string, raw = 'x') =>
  new DesktopBoundaryError({
    code,
    severity: 'error',
    subsystem: 'session',
    retryable: true,
    messageKey: 'k',
    actionKey: null,
    context: {},
    raw,
  });

/** A scripted backend: each poll takes the next scripted answer (or a default), one fake millisecond each. */
function harness(script: {
  frameSets?: Array<LiveFrameSetReply | null | Error>;
  streams?: Array<LiveStreamFramesReply['frames'] | null | Error>;
  startFails?: Error;
  holdDepth?: boolean;
  visible?: number[];
  resume?: string;
}) {
  let clock = 0;
  const macrotask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
  const calls: {
    frameSetAfter: Array<string | null>;
    streamPolls: Array<[number[], number[]]>;
    waits: Array<[string, number]>;
    renders: string[];
    stops: string[];
    starts: number;
    polledIds: string[];
  } = {
    frameSetAfter: [],
    streamPolls: [],
    waits: [],
    renders: [],
    stops: [],
    starts: 0,
    polledIds: [],
  };
  const releaseDepth: Array<() => void> = [];
  const boundary: LiveBoundary = {
    async startLiveSession() {
      calls.starts += 1;
      await macrotask();
      if (script.startFails) throw script.startFails;
      return '7';
    },
    async pollLiveFrameSet(id, after, waitMs) {
      await macrotask();
      clock += 1;
      calls.polledIds.push(id);
      calls.frameSetAfter.push(after);
      calls.waits.push(['frameSet', waitMs]);
      const next = script.frameSets?.length ? script.frameSets.shift()! : null;
      if (next instanceof Error) throw next;
      return next;
    },
    async pollLiveStreamFrames(_id, requested, active, waitMs) {
      await macrotask();
      clock += 1;
      calls.streamPolls.push([requested, active]);
      calls.waits.push([`streams ${requested.join(',')}/${active.join(',')}`, waitMs]);
      const next = script.streams?.length ? script.streams.shift()! : null;
      if (next instanceof Error) throw next;
      return next ? { sessionId: '7', frames: next } : null;
    },
    async getLiveDepthRgba(_id, _stream, token) {
      calls.renders.push(token);
      if (script.holdDepth) await new Promise<void>((resolve) => releaseDepth.push(resolve));
      await macrotask();
      const rgba = new Uint8Array(4);
      return {
        rgba,
        picture: { byteLength: 4, writeInto: (target) => target.set(rgba) },
        minimumDepthMm: 900,
        maximumDepthMm: 1100,
        autoRange: true,
      };
    },
    async stopLiveSession(id) {
      calls.stops.push(id);
    },
  };
  const statuses: LiveStatus[] = [];
  const reported: unknown[] = [];
  const reportedAt: number[] = [];
  let sessionId: string | null = null;
  const losses: string[] = [];
  const loops = startLiveLoops(
    request,
    {
      boundary,
      store,
      now: () => clock,
      sleep: async (ms) => {
        clock += ms;
        await macrotask();
      },
      report: (f) => {
        reported.push(f);
        reportedAt.push(clock);
      },
      setStatus: (s) => {
        if (statuses[statuses.length - 1] !== s) statuses.push(s);
      },
      setSessionId: (id) => {
        sessionId = id;
      },
      visibleStreams: () => script.visible ?? [1, 2, 3],
      renderSettings: () => ({
        options: {
          autoRange: true,
          minimumDepthMm: 200,
          maximumDepthMm: 5000,
          spatialFilter: false,
          spatialFilterDeltaMm: 80,
          holeFilling: false,
          holeFillingRadius: 8,
          holeFillingDeltaMm: 200,
        },
        palette: new Uint8Array(1024),
      }),
      onDepthRange: () => {},
      onSessionLost: (loss) => losses.push(loss),
    },
    script.resume ?? null,
  );
  running.push(loops);
  return {
    loops,
    calls,
    statuses,
    reported,
    reportedAt,
    releaseDepth,
    losses,
    clock: () => clock,
    sessionId: () => sessionId,
  };
}

const running: LiveLoops[] = [];
afterEach(() => {
  for (const loops of running.splice(0)) loops.stop();
});

async function until(what: string, predicate: () => boolean) {
  for (let i = 0; i < 5000; i += 1) {
    if (predicate()) return;
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  throw new Error(`never happened: ${what}`);
}

describe('status', () => {
  it('starting, waiting, streaming, then timeout after 2000 ms without progress, and streaming again', async () => {
    const h = harness({ frameSets: [frameSet('1')], streams: [] });
    await until('timeout', () => h.statuses.includes('timeout'));
    expect(h.statuses.slice(0, 4)).toEqual(['starting', 'waiting', 'streaming', 'timeout']);
    expect(h.clock()).toBeGreaterThan(2000);
    h.loops.stop();
    const again = harness({ frameSets: [null, null], streams: [[frame(2, '5')]] });
    await until('streaming', () => again.statuses.includes('streaming'));
  });

  it.each([
    ['another start replacing the session', 'LIVE_SESSION_REPLACED', 'disconnected', ['takenOver']],
    ['a stop the page did not ask for', 'LIVE_SESSION_NOT_STARTED', 'disconnected', ['ended']],
    ['any other failure', 'LIVE_SESSION_POLL_FAILED', 'error', []],
  ])('%s in the frame-set poll ends both loops with %s', async (_name, code, status, losses) => {
    const h = harness({ frameSets: [frameSet('1'), failure(code)] });
    await h.loops.done;
    expect(h.statuses[h.statuses.length - 1]).toBe(status);
    expect(h.reported).toHaveLength(1);
    expect(h.losses).toEqual(losses);
    const polls = h.calls.streamPolls.length;
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(h.calls.streamPolls.length).toBe(polls);
    // A lost session leaves no frame and no id behind, and the tear-down stops nothing of another's.
    if (losses.length > 0) {
      expect(store.getLiveFrames().frameSet).toBeNull();
      expect(h.sessionId()).toBeNull();
      h.loops.stop();
      expect(h.calls.stops).toEqual([]);
    }
  });

  it('takes up a session it is given instead of starting one', async () => {
    const h = harness({ frameSets: [frameSet('1')], resume: '5' });
    await until('streaming', () => h.statuses.includes('streaming'));
    expect(h.calls.starts).toBe(0);
    expect(h.sessionId()).toBe('5');
    expect(new Set(h.calls.polledIds)).toEqual(new Set(['5']));
    h.loops.stop();
    expect(h.calls.stops).toEqual(['5']);
  });

  it('a failed start is reported and leaves no session', async () => {
    const h = harness({ startFails: failure('LIVE_SESSION_INVALID_SELECTION') });
    await h.loops.done;
    expect(h.statuses).toEqual(['starting', 'error']);
    expect(h.sessionId()).toBeNull();
  });
});

describe('frame sets', () => {
  afterEach(() => store.clearLiveFrames());

  it('one missing a stream is remembered but not published and not progress', async () => {
    const h = harness({ frameSets: [frameSet('4'), frameSet('5', [1, 2])] });
    await until('timeout', () => h.statuses.includes('timeout'));
    expect(store.getLiveFrames().frameSet?.frameSetId).toBe('4');
    // The next poll asks for a newer one than the incomplete set, so it is not answered again at once.
    expect(h.calls.frameSetAfter.slice(0, 3)).toEqual([null, '4', '5']);
  });
});

describe('stream frames', () => {
  afterEach(() => store.clearLiveFrames());

  it('publishes visible JPEG frames with their token, never a repeated one', async () => {
    const h = harness({ streams: [[frame(2, '10'), frame(3, '11', 2)]], visible: [2, 3] });
    await until('left frame', () => store.getLiveFrames().streams.has(2));
    expect(store.getLiveFrames().streams.get(2)).toMatchObject({ token: '10', sessionId: '7' });
    expect(store.getLiveFrames().streams.has(3)).toBe(false);
    expect(h.loops.counts().perStream.get(2)).toBe(1);
  });

  it('a depth render in flight keeps depth requested; a second frame waits, left out, and follows at once', async () => {
    const h = harness({
      streams: [[frame(1, '20')], [frame(1, '24'), frame(2, '25')], [frame(2, '26')]],
      holdDepth: true,
    });
    await until('render started', () => h.calls.renders.length === 1);
    await until('three polls', () => h.calls.streamPolls.length >= 3);
    expect(h.calls.streamPolls.slice(0, 3)).toEqual([
      [
        [1, 2, 3],
        [1, 2, 3],
      ],
      [
        [1, 2, 3],
        [1, 2, 3],
      ],
      [
        [2, 3],
        [1, 2, 3],
      ],
    ]);
    const polls = h.calls.streamPolls.length;
    h.releaseDepth[0]();
    await until('second render started', () => h.calls.renders.length === 2);
    expect(h.calls.renders).toEqual(['20', '24']);
    // The waiting frame started without a poll in between that could have delivered it.
    expect(h.calls.streamPolls.length - polls).toBeLessThanOrEqual(1);
    h.releaseDepth[1]();
    await until('depth published', () => store.getLiveFrames().streams.get(1)?.rgba !== undefined);
  });

  it.each([
    ['a frame-set poll', [1, 2, 3], 'frameSet', pollWaitMs],
    ['a stream poll with every shown stream to request', [2, 3], 'streams 2,3/2,3', pollWaitMs],
    ['a stream poll while no pane is shown', [], 'streams /', pollWaitMs],
    ['a stream poll during a depth render', [1, 2, 3], 'streams 1,2,3/1,2,3', pollWaitMs],
    ['a stream poll while a depth frame waits for its render', [1, 2, 3], 'streams 2,3/1,2,3', 0],
    ['a stream poll whose only pane has a depth frame waiting', [1], 'streams /1', 0],
  ])('%s waits in the program for the next frame %s: %s ms', async (_name, visible, poll, waitMs) => {
    const h = harness({ streams: [[frame(1, '20')], [frame(1, '24')]], holdDepth: true, visible });
    await until(poll, () => h.calls.waits.some(([what]) => what === poll));
    expect(h.calls.waits.filter(([what]) => what === poll).map(([, wait]) => wait)).toContain(waitMs);
    expect(new Set(h.calls.waits.filter(([what]) => what === poll).map(([, wait]) => wait)).size).toBe(1);
  });

  it('the same poll failure every 10 ms is reported once per 5000 ms', async () => {
    const same = () => failure('LIVE_STREAM_POLL_FAILED', 'boom');
    const h = harness({ streams: Array.from({ length: 700 }, same) });
    await until('700 polls', () => h.calls.streamPolls.length >= 700);
    // Reported at the first failure, then again only once 5000 ms have passed since the last report.
    expect(h.reported.length).toBeGreaterThanOrEqual(2);
    expect(h.reported.length).toBeLessThan(10);
    const gaps = h.reportedAt.slice(1).map((at, i) => at - h.reportedAt[i]);
    for (const gap of gaps) expect(gap).toBeGreaterThanOrEqual(5000);
    for (const gap of gaps) expect(gap).toBeLessThan(5000 + 30);
  });
});

describe('tear-down', () => {
  it('stops the session once its id is known and empties the store', async () => {
    const h = harness({ frameSets: [frameSet('1')] });
    await until('published', () => store.getLiveFrames().frameSet !== null);
    h.loops.stop();
    expect(h.calls.stops).toEqual(['7']);
    expect(store.getLiveFrames().frameSet).toBeNull();
    expect(h.sessionId()).toBeNull();
  });

  it('a session id that arrives after the tear-down is stopped at once', async () => {
    const h = harness({});
    h.loops.stop();
    await h.loops.done;
    expect(h.calls.stops).toEqual(['7']);
    expect(h.sessionId()).toBeNull();
  });
});
