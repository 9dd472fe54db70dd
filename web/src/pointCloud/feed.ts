// Request pacing of the point-cloud viewer, apart from React and WebGL so that it can be driven and
// checked on its own: at most one request in flight, at most `fpsCap` started per second, nothing while
// paused except one request per single-frame step, nothing with an invalid clip range; answers for an
// older request key are dropped, and a frame set replaced before its cloud was computed is skipped.
//
// The program keeps only its newest frame set, and the page learns of each one a poll's round trip late:
// a request for a frame set that the page has known for a while reaches the program after it was
// replaced, draws nothing and still takes a turn of the pace. So requests go out for a frame set that has
// just arrived: once the pace allows one, a frame set older than half the camera's frame interval waits
// for the next. The pace is kept over time rather than between two requests (each request may come up to
// half a pace early when the one before it came late), because a camera faster than the cap delivers its
// frame sets at intervals the cap does not divide: at 15 frame sets a second, a cap of 10 is only reached
// by asking for two of every three, 67 and 133 ms apart.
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
   * rather than the frame set of the last render: the program keeps only the newest, and by the time the
   * page has rendered, the one it rendered has often been replaced.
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
  /** When the next request is due at the pace; it may start up to half a pace before. */
  private due = -Infinity;
  /** The newest frame set the feed has been told of, when it arrived and the interval before it. */
  private arrivedId = '';
  private arrivedAt = -Infinity;
  private frameInterval: number | null = null;
  /**
   * The age (ms since the page learnt of it) up to which a frame set is asked for: half a frame interval
   * at first, lowered to below the age of a request that found its frame set replaced, and raised again
   * by a millisecond with each cloud answered.
   */
  private ageLimit = Infinity;
  private lastServedStep = 0;
  private timer: unknown = null;
  private closed = false;
  /** Request key and frame set of the last answer drawn, so one frame set is not fetched twice. */
  private lastFetched = '';
  private lastCounted = '';
  /** A frame set the backend no longer holds: asking for it again could only fail the same way. */
  private replacedFrameSet = '';
  frameCount = 0;
  lastDecoded: DecodedPointCloud | null = null;
  /** Every request started, for the pane's own accounting and for tests. */
  requestsStarted = 0;

  constructor(private readonly deps: FeedDependencies) {}

  update(inputs: FeedInputs): void {
    if (this.inputs && this.inputs.sessionId !== inputs.sessionId) {
      this.lastFetched = '';
      this.arrivedId = '';
      this.arrivedAt = -Infinity;
      this.frameInterval = null;
      this.ageLimit = Infinity;
    }
    if (inputs.frameSetId && newerId(inputs.frameSetId, this.arrivedId)) this.arrived(inputs.frameSetId);
    this.inputs = inputs;
    this.evaluate();
  }

  private arrived(frameSetId: string): void {
    const now = this.deps.now();
    const interval = now - this.arrivedAt;
    if (this.arrivedId !== '' && interval > 0 && Number.isFinite(interval)) {
      // Smoothed, so one late poll answer does not make every frame set look stale.
      this.frameInterval = this.frameInterval === null ? interval : this.frameInterval * 0.75 + interval * 0.25;
    }
    this.arrivedId = frameSetId;
    this.arrivedAt = now;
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
    if (newerId(frameSetId, this.arrivedId)) this.arrived(frameSetId);
    if (this.replacedFrameSet === `${key}:${frameSetId}`) {
      this.wanted = false;
      return;
    }
    // New frame sets only: the one already drawn under this key is not fetched again, except for a step.
    if (!step && this.lastFetched === `${key}:${frameSetId}`) {
      this.wanted = false;
      return;
    }
    this.wanted = true;
    if (this.inFlight) return;
    if (!step) {
      const now = this.deps.now();
      const pace = 1000 / inputs.settings.fpsCap;
      let wait = this.due - pace / 2 - now;
      // A frame set the page has known for more than half a frame interval is likely replaced by the
      // time the request arrives: wait for the next one, unless it is overdue (a slower camera, or the
      // frame set of a step that waited) and this one is then probably still the newest.
      const interval = this.frameInterval;
      const age = now - this.arrivedAt;
      if (
        wait <= 0 &&
        interval !== null &&
        frameSetId === this.arrivedId &&
        age > Math.min(interval / 2, this.ageLimit)
      ) {
        const overdue = this.arrivedAt + interval * 1.5 - now;
        if (overdue > 0) wait = overdue;
      }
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
    const now = this.deps.now();
    this.due = Math.max(this.due, now) + 1000 / inputs.settings.fpsCap;
    const age = frameSetId === this.arrivedId ? now - this.arrivedAt : null;
    this.requestsStarted += 1;
    const current = () => (this.inputs && !this.closed ? PointCloudFeed.requestKey(this.inputs) === key : false);
    const request: PointCloudRequest = {
      sessionId,
      frameSetId,
      decimation: inputs.settings.decimation,
      minimumDepthMm: inputs.settings.minimumDepthMm,
      maximumDepthMm: inputs.settings.maximumDepthMm,
    };
    this.lastFetched = `${key}:${frameSetId}`;
    void (async () => {
      try {
        const decoded = await this.deps.fetchCloud(request);
        if (age !== null && this.ageLimit !== Infinity) this.ageLimit += 1;
        if (!current()) return;
        const prepared = await this.deps.prepare(decoded.positions);
        if (!current()) return;
        this.deps.draw(prepared, decoded);
        const counted = `${sessionId}:${decoded.frameSetId}`;
        if (counted !== this.lastCounted) {
          this.lastCounted = counted;
          this.frameCount += 1;
        }
        this.lastDecoded = decoded;
      } catch (failure) {
        const replaced = failureCode(failure) === 'LIVE_FRAME_SET_REPLACED';
        if (current() && !replaced) this.deps.report(failure);
        // A step whose frame set was replaced before its cloud was computed has shown nothing yet: the
        // step stays pending and takes the next frame set, instead of doing nothing while paused.
        if (replaced && step && this.lastServedStep === inputs.singleFrameCounter) this.lastServedStep = servedBefore;
        if (replaced) this.replacedFrameSet = `${key}:${frameSetId}`;
        if (replaced && age !== null) this.ageLimit = Math.min(this.ageLimit, age) * 0.8;
      } finally {
        this.inFlight = false;
        if (this.wanted || this.inputs?.singleFrameCounter !== this.lastServedStep) this.evaluate();
      }
    })();
  }
}

/** Whether frame-set id `a` comes after `b` ('' comes before every id); ids that are not numbers differ. */
function newerId(a: string, b: string): boolean {
  if (b === '') return true;
  if (/^[0-9]+$/.test(a) && /^[0-9]+$/.test(b)) return a.length !== b.length ? a.length > b.length : a > b;
  return a !== b;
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
