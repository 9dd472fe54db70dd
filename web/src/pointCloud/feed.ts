// Request pacing of the point-cloud viewer, apart from React and WebGL so that it can be driven and
// checked on its own: at most one request in flight (its cloud is prepared and drawn once its answer is
// in), at most `fpsCap` started per second, nothing while paused except one request per single-frame
// step, nothing with an invalid clip range; answers for an older request key are dropped, and a frame set
// replaced before its cloud was computed is skipped.
// The program answers only for its newest frame set, and the page learns of each one a little after the
// program made it: a request for one that is about to be replaced, or already is, waits for the next.
import type { DecodedPointCloud } from './payload';
import type { PreparedCloud } from './preparer';
import { clipRangeValid, type PointCloudSettings } from './settings';

export interface FeedInputs {
  sessionId: string | null;
  frameSetId: string | null;
  /** The camera's own timestamp of that frame set (microseconds, as text), when the page has it. */
  frameSetTimestampUs?: string | null;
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

/** Frame sets whose first sight the feed keeps (two seconds of a 15/s camera), to learn the camera's pace. */
const sightingsKept = 30;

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
  /** Request key and frame set of the last answer drawn, so one frame set is not fetched twice. */
  private lastFetched = '';
  private lastCounted = '';
  /** A frame set the backend no longer holds: asking for it again could only fail the same way. */
  private replacedFrameSet = '';
  /**
   * When each recent frame set first reached the feed, oldest first, with the camera's timestamp of it in
   * milliseconds when known. The viewer hands the feed every frame set the moment the store publishes it, so
   * `at` is when the page learnt of it.
   */
  private sightings: { frameSetId: string; at: number; cameraMs: number | null }[] = [];
  /** A frame set that was held back for a newer one long enough: it is asked for as it is. */
  private heldOut = '';
  frameCount = 0;
  lastDecoded: DecodedPointCloud | null = null;
  /** Every request started, for the pane's own accounting and for tests. */
  requestsStarted = 0;
  /** The newest answer not yet prepared, and whether one is being prepared and drawn. */
  private ready: { decoded: DecodedPointCloud; sessionId: string; current: () => boolean } | null = null;
  private drawing = false;

  constructor(private readonly deps: FeedDependencies) {}

  update(inputs: FeedInputs): void {
    if (this.inputs && this.inputs.sessionId !== inputs.sessionId) {
      this.lastFetched = '';
      this.sightings = [];
    }
    if (inputs.frameSetId) this.sight(inputs.frameSetId, inputs.frameSetTimestampUs);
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
    // New frame sets only: the one already drawn under this key is not fetched again, except for a step.
    if (!step && this.lastFetched === `${key}:${frameSetId}`) {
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
      const hold = this.holdFor(`${key}:${frameSetId}`, frameSetId);
      if (hold > 0) {
        this.timer = this.deps.setTimer(() => {
          this.timer = null;
          this.heldOut = `${key}:${frameSetId}`;
          this.evaluate();
        }, hold);
        return;
      }
    }
    this.start(inputs, key, step, frameSetId);
  }

  private sight(frameSetId: string, timestampUs: string | null | undefined): void {
    const cameraMs = timestampUs && /^[0-9]+$/.test(timestampUs) ? Number(timestampUs) / 1000 : null;
    const seen = this.sightings.find((s) => s.frameSetId === frameSetId);
    if (seen) {
      seen.cameraMs ??= cameraMs;
      return;
    }
    this.sightings.push({ frameSetId, at: this.deps.now(), cameraMs });
    if (this.sightings.length > sightingsKept) this.sightings.shift();
  }

  /**
   * The time between frame sets: from the camera's timestamps where the page has them, else from when the
   * page learnt of each (the median gap either way), or null before a few were seen.
   */
  private frameInterval(): number | null {
    const timed = this.sightings.filter((s) => s.cameraMs !== null);
    const stamped = timed.slice(1).map((s, i) => (s.cameraMs as number) - (timed[i].cameraMs as number));
    const gaps = stamped.length >= 2 ? stamped : this.sightings.slice(1).map((s, i) => s.at - this.sightings[i].at);
    if (gaps.length < 2) return null;
    gaps.sort((a, b) => a - b);
    const mid = gaps.length >> 1;
    return gaps.length % 2 ? gaps[mid] : (gaps[mid - 1] + gaps[mid]) / 2;
  }

  /**
   * How long ago the program made a frame set, as well as the page can tell. A page busy painting learns of
   * a frame set anything up to a frame interval late, so the time since it learnt of it says little. The
   * camera's timestamps say when each frame set was made on the camera's clock; the page's clock is that
   * plus an offset, and the smallest difference seen over the last two seconds is the offset as of a frame
   * set the page learnt of at once. Without timestamps, the time since the page learnt of it.
   */
  private ageOf(seen: { at: number; cameraMs: number | null }): number {
    const now = this.deps.now();
    if (seen.cameraMs === null) return now - seen.at;
    let offset = Infinity;
    for (const s of this.sightings) if (s.cameraMs !== null) offset = Math.min(offset, s.at - s.cameraMs);
    return now - (seen.cameraMs + offset);
  }

  /**
   * How long to wait for the frame set after `frameSetId` before asking for it: nothing while it is young.
   * From three quarters of the frame interval on, and all the more past it when the page missed one, the
   * program has most likely made the next one already, and a request for it would come back replaced and
   * cost a whole gap. The next publication ends the wait; should the camera slow down or stop, the timer
   * ends it two and a quarter intervals after the frame set was made.
   */
  private holdFor(requestKey: string, frameSetId: string): number {
    if (this.heldOut === requestKey) return 0;
    const interval = this.frameInterval();
    const seen = this.sightings.find((s) => s.frameSetId === frameSetId);
    if (interval === null || !seen) return 0;
    const age = this.ageOf(seen);
    return age < (interval * 3) / 4 ? 0 : Math.max(0, (interval * 9) / 4 - age);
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
    };
    this.lastFetched = `${key}:${frameSetId}`;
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
      // The answer is in: the next request may start while this cloud is prepared and drawn, which in an
      // engine that draws on the page's own thread takes longer than the fetch itself. One preparation at
      // a time; of the answers that come meanwhile only the newest is prepared next.
      this.ready = { decoded, sessionId, current };
      settle();
      if (!this.drawing) void this.drawAnswers();
    })();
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
