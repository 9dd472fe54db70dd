// The point-cloud feed's worker: it reaches the program the way the page does, on the page's own origin with
// the page's cookie, and runs the feed of feedWorkerHost.ts.
import { desktopBoundary } from '../boundary/desktopBoundary';
import { createHttpBridge } from '../host/shim';
import { isSessionGone } from '../live/liveLoop';
import { createFeedWorkerHost, type FeedWorkerAnswer, type FeedWorkerMessage } from './feedWorkerHost';

globalThis.__ORX_BRIDGE__ = createHttpBridge(self.location.origin);

const scope = self as unknown as Worker;
const host = createFeedWorkerHost({
  fetchCloud: (request) => desktopBoundary.getLivePointCloud(request),
  poll: (sessionId, after, waitMs) => desktopBoundary.pollLiveFrameSet(sessionId, after, waitMs),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  isSessionGone,
  post: (answer: FeedWorkerAnswer, transfer: Transferable[] = []) => scope.postMessage(answer, transfer),
  now: () => performance.now(),
  setTimer: (callback, ms) => setTimeout(callback, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
});

scope.onmessage = (event: MessageEvent<FeedWorkerMessage>) => host.receive(event.data);
