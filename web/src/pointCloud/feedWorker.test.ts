// The point-cloud feed off the page: the worker's own watch of the frame sets, the worker's side of the feed
// and the page's side that draws what the worker hands over or takes the feed back.
import { describe, expect, it } from 'vitest';
import { DesktopBoundaryError } from '../boundary/errors';
import type { DecodedPointCloud } from './payload';
import type { PointCloudRequest } from './feed';
import { openCloudFeed, type CloudFeedDependencies, type DrawnCloud } from './feedClient';
import { createFeedWorkerHost, type FeedWorkerAnswer } from './feedWorkerHost';
import { idleSleepMs } from '../live/liveLoop';
import { watchFrameSets, watchFailureRetryMs, type FrameSetWatchDeps } from './frameSetWatch';
import { feedInputs, sessionFailure } from './feedFixtures';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const failure = sessionFailure;

/** A program's frame-set poll the test answers by hand, one call at a time. */
function scriptedPolls() {
  const calls: {
    sessionId: string;
    after: string | null;
    answer: (reply: unknown) => void;
    fail: (e: unknown) => void;
  }[] = [];
  const sleeps: number[] = [];
  const deps: FrameSetWatchDeps = {
    poll: (sessionId, after) =>
      new Promise((resolve, reject) =>
        calls.push({ sessionId, after, answer: resolve as (reply: unknown) => void, fail: reject }),
      ),
    sleep: async (ms) => {
      sleeps.push(ms);
    },
    isSessionGone: (e) => e instanceof DesktopBoundaryError && e.detail.code.includes('REPLACED'),
  };
  const reply = (frameSetId: string) => ({ frameSetId });
  return { calls, sleeps, deps, reply };
}

describe('the feed worker watching frame sets', () => {
  it('hands on each new frame set, asks after the newest, and retries quietly', async () => {
    const { calls, sleeps, deps, reply } = scriptedPolls();
    const seen: string[] = [];
    const watch = watchFrameSets('7', deps, (id) => seen.push(id));
    await settle();
    calls[0].answer(reply('3'));
    await settle();
    calls[1].answer(null); // the program waited and had nothing new
    await settle();
    calls[2].answer(reply('3')); // the same one again hands nothing on
    await settle();
    calls[3].fail(new Error('host unreachable'));
    await settle();
    calls[4].answer(reply('5'));
    await settle();
    expect(seen).toEqual(['3', '5']);
    expect(calls.map((c) => c.after)).toEqual([null, '3', '3', '3', '3', '5']);
    expect(calls.every((c) => c.sessionId === '7')).toBe(true);
    expect(sleeps).toEqual([idleSleepMs, idleSleepMs, watchFailureRetryMs]);
    expect(watch.newest()).toBe('5');
    watch.stop();
    calls[5].answer(reply('6'));
    await settle();
    expect(seen).toHaveLength(2);
    expect(calls).toHaveLength(6);
  });

  it('ends when the session is gone', async () => {
    const { calls, deps } = scriptedPolls();
    watchFrameSets('7', deps, () => {});
    await settle();
    calls[0].fail(new DesktopBoundaryError(failure('LIVE_SESSION_REPLACED')));
    await settle();
    expect(calls).toHaveLength(1);
  });
});

/** The worker's side with a scripted program: polls and cloud requests answered by hand. */
function workerHarness() {
  const polls = scriptedPolls();
  const requests: {
    request: PointCloudRequest;
    answer: (cloud: DecodedPointCloud) => void;
    fail: (e: unknown) => void;
  }[] = [];
  const posted: { answer: FeedWorkerAnswer; transfer: Transferable[] }[] = [];
  let now = 1000;
  const host = createFeedWorkerHost({
    ...polls.deps,
    fetchCloud: (request) =>
      new Promise((resolve, reject) => requests.push({ request, answer: resolve, fail: reject })),
    post: (answer, transfer = []) => posted.push({ answer, transfer }),
    now: () => now,
    setTimer: () => 0,
    clearTimer: () => {},
  });
  const cloud = (frameSetId: string): DecodedPointCloud => ({
    frameSetId,
    pointCount: 2,
    validPointCount: 2,
    decimation: 2,
    positions: new Float32Array([1, 2, 3, Number.NaN, 0, 1]),
  });
  const inputs = feedInputs;
  return {
    host,
    polls,
    requests,
    posted,
    cloud,
    inputs,
    advance: (ms: number) => (now += ms),
    kinds: () => posted.map((p) => p.answer.type),
  };
}

describe('the feed in its worker', () => {
  it('asks for the newest frame set its own watch learnt of and hands the prepared cloud over', async () => {
    const h = workerHarness();
    h.host.receive({ type: 'inputs', inputs: h.inputs({ frameSetId: '1' }) });
    await settle();
    h.requests[0].answer(h.cloud('1'));
    await settle();
    // The page's store still says 1 when the watch learns of 4: the request names 4.
    h.advance(200);
    h.polls.calls[0].answer(h.polls.reply('4'));
    await settle();
    expect(h.requests.map((r) => r.request.frameSetId)).toEqual(['1', '4']);
    h.requests[1].answer(h.cloud('4'));
    await settle();
    const drawn = h.posted.filter((p) => p.answer.type === 'drawn');
    expect(drawn.map((p) => p.answer)).toMatchObject([
      { sessionId: '7', frameSetId: '1', pointCount: 2 },
      { sessionId: '7', frameSetId: '4', pointCount: 2 },
    ]);
    const last = drawn[1].answer;
    if (last.type !== 'drawn') throw new Error('unreachable');
    // Prepared in the worker (the non-finite point dropped, x mirrored) and moved, not copied.
    expect(Array.from(last.positions)).toEqual([-1, 2, 3]);
    expect(drawn[1].transfer).toEqual([last.positions.buffer]);
    expect(h.kinds().filter((k) => k === 'started')).toHaveLength(2);
  });

  it.each([
    { failure: failure('LIVE_FRAME_SET_REPLACED'), posted: [] },
    {
      failure: failure('POINT_CLOUD_PROCESS_FAILED', 'depth payload unreadable'),
      posted: ['POINT_CLOUD_PROCESS_FAILED'],
    },
  ])('a $failure.code answer: posted as failures $posted', async ({ failure: error, posted }) => {
    const h = workerHarness();
    h.host.receive({ type: 'inputs', inputs: h.inputs({ frameSetId: '1' }) });
    await settle();
    h.requests[0].fail(new DesktopBoundaryError(error));
    await settle();
    const failures = h.posted.flatMap((p) => (p.answer.type === 'failure' ? [p.answer.detail] : []));
    expect(failures.map((f) => f.code)).toEqual(posted);
    expect(failures.map((f) => f.raw)).toEqual(posted.length ? [error.raw] : []);
  });

  it('follows the session: a new session is watched afresh, and after close nothing is polled or asked', async () => {
    const h = workerHarness();
    h.host.receive({ type: 'inputs', inputs: h.inputs({ sessionId: '7' }) });
    await settle();
    h.host.receive({ type: 'inputs', inputs: h.inputs({ sessionId: '8', frameSetId: '1' }) });
    await settle();
    expect(h.polls.calls.map((c) => c.sessionId)).toEqual(['7', '8']);
    // The first session's watch has stopped: its late answer changes nothing.
    h.polls.calls[0].answer(h.polls.reply('9'));
    await settle();
    expect(h.polls.calls).toHaveLength(2);
    h.host.receive({ type: 'close' });
    h.polls.calls[1].answer(h.polls.reply('2'));
    h.advance(500);
    h.host.receive({ type: 'inputs', inputs: h.inputs({ sessionId: '8', frameSetId: '3' }) });
    await settle();
    expect(h.polls.calls).toHaveLength(2);
    expect(h.requests.map((r) => r.request.sessionId)).toEqual(['7']);
  });
});

/** A stand-in for the feed worker: records what the page sends, and answers or fails on the test's word. */
class FakeWorker {
  sent: unknown[] = [];
  terminated = false;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  onmessageerror: (() => void) | null = null;
  postMessage(message: unknown) {
    this.sent.push(message);
  }
  terminate() {
    this.terminated = true;
  }
  answer(data: FeedWorkerAnswer) {
    this.onmessage?.({ data } as MessageEvent);
  }
}

function clientHarness(worker: FakeWorker | null) {
  const drawn: DrawnCloud[] = [];
  const reported: unknown[] = [];
  const inPageRequests: PointCloudRequest[] = [];
  const deps: CloudFeedDependencies = {
    draw: (_, cloud) => drawn.push(cloud),
    report: (f) => reported.push(f),
    inPage: {
      fetchCloud: (request) => {
        inPageRequests.push(request);
        return new Promise(() => {});
      },
      now: () => 0,
      setTimer: () => 0,
      clearTimer: () => {},
    },
  };
  const feed = openCloudFeed(deps, () => worker as unknown as Worker | null);
  return { feed, drawn, reported, inPageRequests };
}

const drawnAnswer = (frameSetId: string, sessionId = '7'): FeedWorkerAnswer => ({
  type: 'drawn',
  sessionId,
  frameSetId,
  pointCount: 1,
  positions: new Float32Array(3),
  bounds: undefined,
  workerMs: 0,
});

describe("the page's side of the feed", () => {
  const inputs = feedInputs({ frameSetId: '5' });

  it('draws what the worker hands over and counts each frame set once', () => {
    const worker = new FakeWorker();
    const h = clientHarness(worker);
    h.feed.update(inputs);
    expect(worker.sent).toEqual([{ type: 'inputs', inputs }]);
    worker.answer({ type: 'started' });
    worker.answer(drawnAnswer('5'));
    worker.answer(drawnAnswer('5'));
    worker.answer({ type: 'started' });
    worker.answer(drawnAnswer('6'));
    worker.answer({ type: 'failure', detail: failure('POINT_CLOUD_PROCESS_FAILED', 'bad') });
    expect(h.drawn.map((c) => c.frameSetId)).toEqual(['5', '5', '6']);
    expect([h.feed.frameCount, h.feed.requestsStarted]).toEqual([2, 2]);
    expect(h.feed.lastDecoded?.frameSetId).toBe('6');
    expect(h.reported).toHaveLength(1);
    expect(h.reported[0]).toBeInstanceOf(DesktopBoundaryError);
    expect((h.reported[0] as DesktopBoundaryError).detail.raw).toBe('bad');
    h.feed.close();
    expect(worker.sent.at(-1)).toEqual({ type: 'close' });
    expect(worker.terminated).toBe(true);
  });

  it.each([
    ['the worker fails', (worker: FakeWorker) => worker.onerror?.({ preventDefault: () => {} } as ErrorEvent)],
    ['the drawing moves onto the page', (_: FakeWorker, feed: { moveToPage(): void }) => feed.moveToPage()],
  ])('when %s the page takes the feed over from the last inputs and the counts go on', async (_, move) => {
    const worker = new FakeWorker();
    const h = clientHarness(worker);
    h.feed.update(inputs);
    worker.answer({ type: 'started' });
    worker.answer(drawnAnswer('5'));
    move(worker, h.feed);
    expect(worker.terminated).toBe(true);
    await settle();
    expect(h.inPageRequests.map((r) => r.frameSetId)).toEqual(['5']);
    expect([h.feed.frameCount, h.feed.requestsStarted]).toEqual([1, 2]);
    expect(h.feed.lastDecoded?.frameSetId).toBe('5');
    // A late answer of the ended worker draws nothing.
    worker.answer(drawnAnswer('6'));
    expect(h.drawn.map((c) => c.frameSetId)).toEqual(['5']);
  });

  it('without a worker the feed runs on the page', () => {
    const h = clientHarness(null);
    h.feed.update(inputs);
    expect(h.inPageRequests.map((r) => r.frameSetId)).toEqual(['5']);
  });
});
