// The live session's machinery outside React: start the session, then two loops side by side (complete
// frame sets; the newest frame of each visible stream), one depth render at a time (the next one starting as
// soon as its frame is known), time-outs and the status they imply. Every await is followed by a look at the
// alive flag, so a torn-down session's late answers change nothing.
import type { DepthRenderOptions, StartLiveSessionRequest } from '../boundary/commandTable';
import type { DepthRgba } from '../boundary/desktopBoundary';
import { toBoundaryError } from '../boundary/errors';
import type { LiveFrameSetReply, LiveStreamFramesReply } from '../boundary/schemas';
import type { LiveStatus } from '../shell/useDevices';
import { createDepthChain } from './depthChain';
import type { PublishedFrame } from './liveFrameStore';
import type { ColorMap } from './palettes';

export const idleSleepMs = 10;
export const sessionIdWaitMs = 20;
export const progressTimeoutMs = 2000;
export const relogSuppressMs = 5000;
/**
 * How long a poll that has nothing new may wait in the program for the next frame before answering null:
 * the page then asks about once per frame instead of every 10 ms, and learns of a frame as it arrives.
 */
export const pollWaitMs = 100;
const repeatedFrameFlag = 2;

export interface LiveBoundary {
  startLiveSession(request: StartLiveSessionRequest): Promise<string>;
  pollLiveFrameSet(
    sessionId: string,
    afterFrameSetId: string | null,
    waitMs: number,
  ): Promise<LiveFrameSetReply | null>;
  pollLiveStreamFrames(
    sessionId: string,
    streamIds: number[],
    activeStreamIds: number[],
    waitMs: number,
  ): Promise<LiveStreamFramesReply | null>;
  getLiveDepthRgba(
    sessionId: string,
    streamId: number,
    token: string,
    options: DepthRenderOptions,
    palette: Uint8Array,
    paletteName?: ColorMap,
  ): Promise<DepthRgba>;
  stopLiveSession(sessionId: string): Promise<void>;
}

export interface LiveStore {
  publishFrameSet(frameSet: LiveFrameSetReply): void;
  publishStreamFrames(entries: readonly PublishedFrame[]): void;
  clearLiveFrames(): void;
}

export interface LiveLoopDeps {
  boundary: LiveBoundary;
  store: LiveStore;
  now(): number;
  sleep(ms: number): Promise<void>;
  report(failure: unknown): void;
  setStatus(status: LiveStatus): void;
  setSessionId(sessionId: string | null): void;
  /** Stream ids of the visible image panes, read afresh on every pass. */
  visibleStreams(): number[];
  /** The render options and palette (with its colour map's name) at the moment a depth render is sent. */
  renderSettings(): { options: DepthRenderOptions; palette: Uint8Array; paletteName?: ColorMap };
  onDepthRange(minimumDepthMm: number, maximumDepthMm: number): void;
  /** The session ended without the page asking: another start replaced it, or it was stopped elsewhere. */
  onSessionLost?(loss: SessionLoss): void;
}

/** How a session the page did not end went away: another start took the camera, or a stop ended it. */
export type SessionLoss = 'takenOver' | 'ended';

export function sessionLossOf(failure: unknown): SessionLoss {
  return toBoundaryError(failure).detail.code === 'LIVE_SESSION_REPLACED' ? 'takenOver' : 'ended';
}

/** A session-gone failure: the session was stopped, replaced, or its frame set moved on. */
export function isSessionGone(failure: unknown): boolean {
  const code = toBoundaryError(failure).detail.code;
  return code.includes('REPLACED') || code.includes('NOT_STARTED');
}

/** Reports a failure unless the same code and text were reported less than 5000 ms ago. */
export function createRelogGate(now: () => number, report: (failure: unknown) => void) {
  let last: { signature: string; at: number } | null = null;
  return (failure: unknown) => {
    const { code, raw } = toBoundaryError(failure).detail;
    const signature = `${code}:${raw}`;
    const at = now();
    if (last && last.signature === signature && at - last.at < relogSuppressMs) return;
    last = { signature, at };
    report(failure);
  };
}

export interface LiveLoops {
  /** Tear-down: ends both loops, empties the store and stops the session once its id is known. */
  stop(): void;
  /** One per completed stream pass; per stream one per frame published (rendered depth included). */
  counts(): { ui: number; perStream: ReadonlyMap<number, number> };
  /** Resolves when both loops have ended. */
  done: Promise<void>;
}

/**
 * Runs the live view of `request`. With `resumeSessionId` the view takes up that running session (one this page
 * started before it was loaded again) instead of starting a new one, which would end it and its recording.
 */
export function startLiveLoops(
  request: StartLiveSessionRequest,
  deps: LiveLoopDeps,
  resumeSessionId: string | null = null,
): LiveLoops {
  const { boundary, store } = deps;
  let alive = true;
  let sessionId: string | null = null;
  let lastProgress = deps.now();
  let depthRange: [number, number] | null = null;
  let ui = 0;
  const perStream = new Map<number, number>();
  const relog = createRelogGate(deps.now, deps.report);
  const count = (streamId: number) => perStream.set(streamId, (perStream.get(streamId) ?? 0) + 1);
  const markProgress = () => {
    lastProgress = deps.now();
  };
  const checkTimeout = () => {
    if (deps.now() - lastProgress > progressTimeoutMs) deps.setStatus('timeout');
  };
  const wanted = [request.primaryStreamId, 2, 3];

  deps.setStatus('starting');
  store.clearLiveFrames();
  deps.setSessionId(null);

  const fail = (failure: unknown) => {
    if (!alive) return;
    alive = false;
    const lost = isSessionGone(failure) && sessionId !== null;
    if (lost) {
      // Nothing of the lost session stays on screen (its last frame and rates would pass for a live view),
      // and the tear-down has no session of its own left to stop.
      sessionId = null;
      depthChain.stop();
      store.clearLiveFrames();
      deps.setSessionId(null);
    }
    deps.setStatus(isSessionGone(failure) ? 'disconnected' : 'error');
    if (lost) deps.onSessionLost?.(sessionLossOf(failure));
    deps.report(failure);
  };

  async function frameSetLoop() {
    const id = resumeSessionId ?? (await boundary.startLiveSession(request));
    if (!alive) {
      void boundary.stopLiveSession(id).catch(() => {});
      return;
    }
    sessionId = id;
    deps.setSessionId(id);
    deps.setStatus('waiting');
    let lastFrameSetId: string | null = null;
    while (alive) {
      const frameSet = await boundary.pollLiveFrameSet(id, lastFrameSetId, pollWaitMs);
      if (!alive) return;
      if (frameSet === null) {
        checkTimeout();
        await deps.sleep(idleSleepMs);
        continue;
      }
      // An incomplete frame set is remembered, so the next poll waits for a newer one instead of
      // answering it again at once; it is no progress, so the status can still time out.
      lastFrameSetId = frameSet.frameSetId;
      const complete = wanted.every((streamId) => frameSet.members.some((m) => m.streamId === streamId));
      if (!complete) continue;
      markProgress();
      store.publishFrameSet(frameSet);
      deps.setStatus('streaming');
    }
  }

  async function renderDepth(frame: LiveStreamFramesReply['frames'][number], id: string) {
    try {
      const { options, palette, paletteName } = deps.renderSettings();
      const rendered = await boundary.getLiveDepthRgba(id, frame.streamId, frame.token, options, palette, paletteName);
      if (!alive) return;
      if (!depthRange || depthRange[0] !== rendered.minimumDepthMm || depthRange[1] !== rendered.maximumDepthMm) {
        depthRange = [rendered.minimumDepthMm, rendered.maximumDepthMm];
        deps.onDepthRange(rendered.minimumDepthMm, rendered.maximumDepthMm);
      }
      markProgress();
      store.publishStreamFrames([
        {
          streamId: frame.streamId,
          frameSetId: frame.frameSetId,
          member: memberOf(frame),
          bytes: new Uint8Array(0),
          rgba: rendered.picture,
        },
      ]);
      count(frame.streamId);
    } catch (failure) {
      if (alive && !isSessionGone(failure)) relog(failure);
    }
  }
  const depthChain = createDepthChain((frame: { frame: LiveStreamFramesReply['frames'][number]; id: string }) =>
    renderDepth(frame.frame, frame.id),
  );

  async function streamLoop() {
    while (alive && sessionId === null) await deps.sleep(sessionIdWaitMs);
    const id = sessionId;
    if (!alive || id === null) return;
    while (alive) {
      const visible = deps.visibleStreams();
      const requested = visible.filter((streamId) => !(streamId === 1 && depthChain.holding()));
      // While a delivered depth frame waits for its render, the poll must not wait for the other streams:
      // the render in flight ends sooner, and the next poll asks for depth again.
      const waitMs = requested.length < visible.length ? 0 : pollWaitMs;
      let reply: LiveStreamFramesReply | null;
      try {
        reply = await boundary.pollLiveStreamFrames(id, requested, visible, waitMs);
      } catch (failure) {
        if (isSessionGone(failure)) return;
        if (alive) relog(failure);
        await deps.sleep(idleSleepMs);
        continue;
      }
      if (!alive) return;
      if (!reply || reply.frames.length === 0) {
        checkTimeout();
        await deps.sleep(idleSleepMs);
        continue;
      }
      const kept = reply.frames.filter(
        (frame) => visible.includes(frame.streamId) && (frame.syncFlags & repeatedFrameFlag) === 0,
      );
      if (kept.length === 0) {
        await deps.sleep(idleSleepMs);
        continue;
      }
      const entries: PublishedFrame[] = [];
      for (const frame of kept) {
        if (frame.mediaType === 'depth16le') {
          depthChain.offer({ frame, id });
          continue;
        }
        entries.push({
          streamId: frame.streamId,
          frameSetId: frame.frameSetId,
          member: memberOf(frame),
          bytes: new Uint8Array(0),
          sessionId: id,
          token: frame.token,
        });
      }
      if (!alive) return;
      markProgress();
      store.publishStreamFrames(entries);
      ui += 1;
      for (const entry of entries) count(entry.streamId);
      deps.setStatus('streaming');
    }
  }

  const done = Promise.all([frameSetLoop().catch(fail), streamLoop().catch(fail)]).then(() => undefined);

  return {
    stop() {
      alive = false;
      depthChain.stop();
      store.clearLiveFrames();
      deps.setSessionId(null);
      if (sessionId !== null) void boundary.stopLiveSession(sessionId).catch(() => {});
    },
    counts: () => ({ ui, perStream }),
    done,
  };
}

function memberOf(frame: LiveStreamFramesReply['frames'][number]) {
  const { streamId, formatId, width, height, strideBytes, mediaType, dataSize } = frame;
  return { streamId, formatId, width, height, strideBytes, mediaType, dataSize };
}
