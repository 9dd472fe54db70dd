// The point-cloud feed as it runs in its worker: the pacing of feed.ts, fed by the worker's own watch of the
// frame sets, fetching and preparing off the page's main thread, and handing each prepared cloud to the page
// to draw, so that neither hearing of a frame set nor asking for its cloud waits behind the page's painting.
import type { CommandError } from '../boundary/schemas';
import { toBoundaryError } from '../boundary/errors';
import type { DecodedPointCloud } from './payload';
import { PointCloudFeed, type FeedInputs, type PointCloudRequest } from './feed';
import { watchFrameSets, type FrameSetWatch, type FrameSetWatchDeps } from './frameSetWatch';
import { preparePositions, type PreparedPositions } from './prepare';

/** What the page sends to the worker. */
export type FeedWorkerMessage = { type: 'inputs'; inputs: FeedInputs } | { type: 'close' };

/** What the worker sends to the page. */
export type FeedWorkerAnswer =
  | { type: 'started' }
  | {
      type: 'drawn';
      sessionId: string;
      frameSetId: string;
      pointCount: number;
      positions: Float32Array;
      bounds: PreparedPositions['bounds'];
      workerMs: number;
    }
  | { type: 'failure'; detail: CommandError };

export interface FeedWorkerHostDeps extends FrameSetWatchDeps {
  fetchCloud(request: PointCloudRequest): Promise<DecodedPointCloud>;
  post(answer: FeedWorkerAnswer, transfer?: Transferable[]): void;
  now(): number;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export interface FeedWorkerHost {
  receive(message: FeedWorkerMessage): void;
}

export function createFeedWorkerHost(deps: FeedWorkerHostDeps): FeedWorkerHost {
  let inputs: FeedInputs | null = null;
  let watch: FrameSetWatch | null = null;
  let closed = false;

  const newestOf = (sessionId: string) => (watch?.sessionId === sessionId ? watch.newest() : null);
  // The page's frame set is the one its store holds, which the watch has usually seen long before; it only
  // stands in until the watch has learnt of one.
  const withNewest = (given: FeedInputs): FeedInputs => {
    const newest = given.sessionId ? newestOf(given.sessionId) : null;
    return newest ? { ...given, frameSetId: newest } : given;
  };

  const feed = new PointCloudFeed({
    fetchCloud: (request) => {
      deps.post({ type: 'started' });
      return deps.fetchCloud(request);
    },
    prepare: (positions) => {
      const started = deps.now();
      const prepared = preparePositions(positions);
      return Promise.resolve({ ...prepared, workerMs: deps.now() - started });
    },
    // The feed draws only while the request key, and with it the session, is the current one. The page counts
    // the clouds, since it is the page that draws them.
    draw: (prepared, decoded) => {
      deps.post(
        {
          type: 'drawn',
          sessionId: inputs?.sessionId ?? '',
          frameSetId: decoded.frameSetId,
          pointCount: decoded.pointCount,
          positions: prepared.positions,
          bounds: prepared.bounds,
          workerMs: prepared.workerMs,
        },
        [prepared.positions.buffer],
      );
    },
    report: (failure) => deps.post({ type: 'failure', detail: toBoundaryError(failure).detail }),
    now: deps.now,
    setTimer: deps.setTimer,
    clearTimer: deps.clearTimer,
    newestFrameSetId: newestOf,
  });

  const follow = (sessionId: string | null) => {
    if (watch && watch.sessionId === sessionId) return;
    watch?.stop();
    watch = null;
    if (!sessionId) return;
    watch = watchFrameSets(sessionId, deps, () => {
      if (inputs && inputs.sessionId === sessionId && !closed) feed.update(withNewest(inputs));
    });
  };

  return {
    receive(message) {
      if (closed) return;
      if (message.type === 'close') {
        closed = true;
        feed.close();
        watch?.stop();
        watch = null;
        return;
      }
      inputs = message.inputs;
      follow(inputs.webglFailed ? null : inputs.sessionId);
      feed.update(withNewest(inputs));
    },
  };
}
