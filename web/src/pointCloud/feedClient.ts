// The page's side of the point-cloud feed. Where the cloud is drawn in a worker, the feed runs in a worker
// too (feedWorkerHost.ts) and the page only passes on what it hands over. Where the page draws the cloud
// itself, the feed runs here with the preparation worker beside it: such an engine (WebKitGTK, which has no
// WebGL in workers) also loads a worker's requests through the page's main thread, so a feed in a worker
// only adds a poll there. Should the worker fail, or the drawing move onto the page, the feed follows.
import { DesktopBoundaryError } from '../boundary/errors';
import { hostBridge } from '../host/shim';
import { PointCloudFeed, type FeedDependencies, type FeedInputs } from './feed';
import type { FeedWorkerAnswer, FeedWorkerMessage } from './feedWorkerHost';
import { PointCloudPreparer, type PreparedCloud } from './preparer';

/** What the viewer needs of a drawn cloud besides its positions. */
export interface DrawnCloud {
  frameSetId: string;
  pointCount: number;
}

export interface CloudFeedDependencies {
  draw(prepared: PreparedCloud, cloud: DrawnCloud): void;
  report(failure: unknown): void;
  /** The in-page feed's remaining dependencies, used where the feed does not run in its worker. */
  inPage: Pick<FeedDependencies, 'fetchCloud' | 'now' | 'setTimer' | 'clearTimer' | 'newestFrameSetId'>;
}

export interface CloudFeed {
  update(inputs: FeedInputs): void;
  close(): void;
  /** Clouds drawn under a new key (session and frame set), as the pane's rate counts them. */
  readonly frameCount: number;
  readonly requestsStarted: number;
  /** The last cloud drawn, for the export. */
  readonly lastDecoded: DrawnCloud | null;
  /** The drawing moved onto the page: so does the feed, from the inputs it last had. */
  moveToPage(): void;
}

export type FeedWorkerFactory = () => Worker | null;

export function createFeedWorker(): Worker | null {
  if (typeof Worker === 'undefined' || !hostBridge()?.origin) return null;
  return new Worker(new URL('./feed.worker.ts', import.meta.url), { type: 'module', name: 'feed.worker' });
}

class InPageCloudFeed implements CloudFeed {
  private readonly preparer = new PointCloudPreparer();
  private readonly feed: PointCloudFeed;

  constructor(deps: CloudFeedDependencies) {
    this.feed = new PointCloudFeed({
      ...deps.inPage,
      prepare: (positions) => this.preparer.prepare(positions),
      draw: deps.draw,
      report: deps.report,
    });
  }

  update(inputs: FeedInputs) {
    this.feed.update(inputs);
  }
  close() {
    this.feed.close();
    this.preparer.close();
  }
  moveToPage() {}
  get frameCount() {
    return this.feed.frameCount;
  }
  get requestsStarted() {
    return this.feed.requestsStarted;
  }
  get lastDecoded() {
    return this.feed.lastDecoded;
  }
}

class WorkerCloudFeed implements CloudFeed {
  private drawn = 0;
  private started = 0;
  private last: DrawnCloud | null = null;
  private lastCounted = '';
  private inputs: FeedInputs | null = null;
  private fallback: InPageCloudFeed | null = null;
  private closed = false;
  /** None once the feed has moved onto the page or closed. */
  private worker: Worker | null;

  constructor(
    worker: Worker,
    private readonly deps: CloudFeedDependencies,
  ) {
    this.worker = worker;
    worker.onmessage = (event: MessageEvent<FeedWorkerAnswer>) => this.answer(event.data);
    // A worker that cannot start or dies (a refused script, a failed module) leaves the feed to the page.
    worker.onerror = (event: ErrorEvent) => {
      event.preventDefault?.();
      this.moveToPage();
    };
    worker.onmessageerror = () => this.moveToPage();
  }

  // After a fall-back the pane's rate and the export go on from where the worker left them.
  get frameCount() {
    return this.drawn + (this.fallback?.frameCount ?? 0);
  }
  get requestsStarted() {
    return this.started + (this.fallback?.requestsStarted ?? 0);
  }
  get lastDecoded() {
    return this.fallback?.lastDecoded ?? this.last;
  }

  update(inputs: FeedInputs) {
    this.inputs = inputs;
    if (this.fallback) this.fallback.update(inputs);
    else this.worker?.postMessage({ type: 'inputs', inputs } satisfies FeedWorkerMessage);
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.worker?.postMessage({ type: 'close' } satisfies FeedWorkerMessage);
    this.worker?.terminate();
    this.worker = null;
    this.fallback?.close();
  }

  private answer(answer: FeedWorkerAnswer) {
    if (this.closed || this.fallback) return;
    if (answer.type === 'started') {
      this.started += 1;
    } else if (answer.type === 'failure') {
      this.deps.report(new DesktopBoundaryError(answer.detail));
    } else {
      const cloud = { frameSetId: answer.frameSetId, pointCount: answer.pointCount };
      this.deps.draw({ positions: answer.positions, bounds: answer.bounds, workerMs: answer.workerMs }, cloud);
      const counted = `${answer.sessionId}:${answer.frameSetId}`;
      if (counted !== this.lastCounted) {
        this.lastCounted = counted;
        this.drawn += 1;
      }
      this.last = cloud;
    }
  }

  moveToPage() {
    if (this.closed || this.fallback) return;
    this.worker?.terminate();
    this.worker = null;
    this.fallback = new InPageCloudFeed(this.deps);
    if (this.inputs) this.fallback.update(this.inputs);
  }
}

export function openCloudFeed(deps: CloudFeedDependencies, factory: FeedWorkerFactory = createFeedWorker): CloudFeed {
  let worker: Worker | null;
  try {
    worker = factory();
  } catch {
    worker = null;
  }
  return worker ? new WorkerCloudFeed(worker, deps) : new InPageCloudFeed(deps);
}
