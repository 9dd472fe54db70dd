// Request pacing of the point-cloud viewer, apart from React and WebGL so that it can be driven and
// checked on its own: at most one request in flight (its cloud is prepared and drawn once its answer is
// in), at most `fpsCap` started per second, nothing while paused except one request per single-frame
// step, nothing with an invalid clip range; answers for an older request key are dropped, and a frame set
// replaced before its cloud was computed is skipped.
// The program keeps only its newest frame set, and a busy page learns of each one tens of milliseconds
// after the program made it. So a request names the newest frame set the page has heard of and takes any
// newer one the program has made since; only a single-frame step asks for exactly its frame set.
import { compareIds } from '../live/frameSetIds';
import type { DecodedPointCloud } from './payload';
import type { PreparedCloud } from './preparer';
import { clipRangeValid, type PointCloudSettings } from './settings';

export interface FeedInputs {
  sessionId: string | null;
  frameSetId: string | null;
  settings: PointCloudSettings;
  paused: boolean;
  singleFrameCounter: number;
  webglFailed: boolean;
}

export interface PointCloudRequest {
  sessionId: string;
  frameSetId: string;
  decimation: number;
  minimumDepthMm: number;
  maximumDepthMm: number;
  /** A frame set newer than `frameSetId` will do as well. */
  newer?: boolean;
}

export interface FeedDependencies {
  fetchCloud(request: PointCloudRequest): Promise<DecodedPointCloud>;
  prepare(positions: Float32Array): Promise<PreparedCloud>;
  draw(prepared: PreparedCloud, decoded: DecodedPointCloud): void;
  report(failure: unknown): void;
  now(): number;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  /**
   * The newest complete frame set of a session as the frame store holds it now. A request names it
   * rather than the frame set of the last render: by the time the page has rendered, the one it rendered
   * has often been replaced.
   */
  newestFrameSetId?(sessionId: string): string | null;
}

export function failureCode(failure: unknown): string | undefined {
  const detail = (failure as { detail?: { code?: unknown } } | null)?.detail;
  return typeof detail?.code === 'string' ? detail.code : undefined;
}

export class PointCloudFeed {
  private inputs: FeedInputs | null = null;
  private inFlight = false;
  private wanted = false;
  private lastStart = -Infinity;
  private lastServedStep = 0;
  private timer: unknown = null;
  private closed = false;
  /**
   * The newest frame set asked for or answered under a request key: nothing older or the same is fetched
   * again, except for a step. An answer can be newer than the page's newest, which it then need not ask for.
   */
  private lastFetched: { key: string; frameSetId: string } | null = null;
  private lastCounted = '';
  /** A frame set the backend no longer holds: asking for it again could only fail the same way. */
  private replacedFrameSet = '';
  frameCount = 0;
  lastDecoded: DecodedPointCloud | null = null;
  /** Every request started, for the pane's own accounting and for tests. */
  requestsStarted = 0;
  /** The newest answer not yet prepared, and whether one is being prepared and drawn. */
  private ready: { decoded: DecodedPointCloud; sessionId: string; current: () => boolean } | null = null;
  private drawing = false;

  constructor(private readonly deps: FeedDependencies) {}

  update(inputs: FeedInputs): void {
    this.inputs = inputs;
    this.evaluate();
  }

  close(): void {
    this.closed = true;
    this.clearTimer();
  }

  static requestKey(inputs: FeedInputs): string {
    const { settings } = inputs;
    return [inputs.sessionId, settings.decimation, settings.minimumDepthMm, settings.maximumDepthMm].join(':');
  }

  private clearTimer(): void {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
  }

  private evaluate(): void {
    const inputs = this.inputs;
    if (this.closed || !inputs) return;
    this.clearTimer();
    if (inputs.webglFailed || !inputs.sessionId || !inputs.frameSetId || !clipRangeValid(inputs.settings)) {
      this.wanted = false;
      return;
    }
    const key = PointCloudFeed.requestKey(inputs);
    const step = inputs.singleFrameCounter !== this.lastServedStep;
    if (inputs.paused && !step) {
      this.wanted = false;
      return;
    }
    // A request names the newest frame set the store holds when it starts, which may be newer than the
    // one of the last render; a step takes the frame set it was asked on.
    const frameSetId = (!step && this.deps.newestFrameSetId?.(inputs.sessionId)) || inputs.frameSetId;
    if (this.replacedFrameSet === `${key}:${frameSetId}`) {
      this.wanted = false;
      return;
    }
    // New frame sets only: none already asked for or drawn under this key, except for a step.
    const fetched = this.lastFetched;
    if (!step && fetched?.key === key && compareIds(frameSetId, fetched.frameSetId) <= 0) {
      this.wanted = false;
      return;
    }
    this.wanted = true;
    if (this.inFlight) return;
    if (!step) {
      const wait = this.lastStart + 1000 / inputs.settings.fpsCap - this.deps.now();
      if (wait > 0) {
        this.timer = this.deps.setTimer(() => {
          this.timer = null;
          this.evaluate();
        }, wait);
        return;
      }
    }
    this.start(inputs, key, step, frameSetId);
  }

  private start(inputs: FeedInputs, key: string, step: boolean, frameSetId: string): void {
    const sessionId = inputs.sessionId as string;
    const servedBefore = this.lastServedStep;
    if (step) this.lastServedStep = inputs.singleFrameCounter;
    this.inFlight = true;
    this.lastStart = this.deps.now();
    this.requestsStarted += 1;
    const current = () => (this.inputs && !this.closed ? PointCloudFeed.requestKey(this.inputs) === key : false);
    const request: PointCloudRequest = {
      sessionId,
      frameSetId,
      decimation: inputs.settings.decimation,
      minimumDepthMm: inputs.settings.minimumDepthMm,
      maximumDepthMm: inputs.settings.maximumDepthMm,
      ...(step ? {} : { newer: true }),
    };
    this.remember(key, frameSetId);
    const settle = () => {
      this.inFlight = false;
      if (this.wanted || this.inputs?.singleFrameCounter !== this.lastServedStep) this.evaluate();
    };
    void (async () => {
      let decoded: DecodedPointCloud;
      try {
        decoded = await this.deps.fetchCloud(request);
      } catch (failure) {
        const replaced = failureCode(failure) === 'LIVE_FRAME_SET_REPLACED';
        if (current() && !replaced) this.deps.report(failure);
        // A step whose frame set was replaced before its cloud was computed has shown nothing yet: the
        // step stays pending and takes the next frame set, instead of doing nothing while paused.
        if (replaced && step && this.lastServedStep === inputs.singleFrameCounter) this.lastServedStep = servedBefore;
        if (replaced) this.replacedFrameSet = `${key}:${frameSetId}`;
        settle();
        return;
      }
      this.remember(key, decoded.frameSetId);
      // The answer is in: the next request may start while this cloud is prepared and drawn, which in an
      // engine that draws on the page's own thread takes longer than the fetch itself. One preparation at
      // a time; of the answers that come meanwhile only the newest is prepared next.
      this.ready = { decoded, sessionId, current };
      settle();
      if (!this.drawing) void this.drawAnswers();
    })();
  }

  private remember(key: string, frameSetId: string): void {
    const fetched = this.lastFetched;
    if (fetched?.key !== key || compareIds(frameSetId, fetched.frameSetId) > 0) this.lastFetched = { key, frameSetId };
  }

  private async drawAnswers(): Promise<void> {
    this.drawing = true;
    try {
      while (this.ready) {
        const { decoded, sessionId, current } = this.ready;
        this.ready = null;
        try {
          if (!current()) continue;
          const prepared = await this.deps.prepare(decoded.positions);
          if (!current()) continue;
          this.deps.draw(prepared, decoded);
          const counted = `${sessionId}:${decoded.frameSetId}`;
          if (counted !== this.lastCounted) {
            this.lastCounted = counted;
            this.frameCount += 1;
          }
          this.lastDecoded = decoded;
        } catch (failure) {
          if (current()) this.deps.report(failure);
        }
      }
    } finally {
      this.drawing = false;
    }
  }
}

/** The measured rate: frames counted per second over the last interval, one decimal. */
export class RateMeter {
  private previousCount = 0;
  private previousTime: number;

  constructor(now: number, count = 0) {
    this.previousTime = now;
    this.previousCount = count;
  }

  sample(count: number, now: number): string {
    const elapsed = now - this.previousTime;
    const rate = elapsed > 0 ? ((count - this.previousCount) * 1000) / elapsed : 0;
    this.previousCount = count;
    this.previousTime = now;
    return rate.toFixed(1);
  }
}
