// The point-cloud feed's own view of the session's frame sets: a long poll that answers the moment the
// program publishes one. The feed asks for a cloud only once it has heard of a new frame set; a page whose
// main thread is busy painting hears of each a few dozen milliseconds late, a worker beside it does not. It
// polls as the page's own frame-set loop does.
import { idleSleepMs, pollWaitMs } from '../live/liveLoop';

export interface FrameSetWatchDeps {
  poll(sessionId: string, afterFrameSetId: string | null, waitMs: number): Promise<{ frameSetId: string } | null>;
  sleep(ms: number): Promise<void>;
  /** A failure after which this session will publish nothing more (stopped, replaced, not started). */
  isSessionGone(failure: unknown): boolean;
}

export interface FrameSetWatch {
  readonly sessionId: string;
  /** The newest frame set this watch has learnt of, or null before the first. */
  newest(): string | null;
  stop(): void;
}

/** The pause after a failure: a program that cannot answer is not asked again at once. */
export const watchFailureRetryMs = 100;

/**
 * Polls until stopped or until the session is gone, handing each new frame set to `onFrameSet` as it is
 * learnt of. Failures are not reported: the page's own frame-set loop polls the same session and says what
 * goes wrong; this watch only retries.
 */
export function watchFrameSets(
  sessionId: string,
  deps: FrameSetWatchDeps,
  onFrameSet: (frameSetId: string) => void,
): FrameSetWatch {
  let stopped = false;
  let newest: string | null = null;
  void (async () => {
    while (!stopped) {
      let reply: { frameSetId: string } | null;
      try {
        reply = await deps.poll(sessionId, newest, pollWaitMs);
      } catch (failure) {
        if (stopped || deps.isSessionGone(failure)) return;
        await deps.sleep(watchFailureRetryMs);
        continue;
      }
      if (stopped) return;
      if (reply === null || reply.frameSetId === newest) {
        await deps.sleep(idleSleepMs);
        continue;
      }
      newest = reply.frameSetId;
      onFrameSet(newest);
    }
  })();
  return {
    sessionId,
    newest: () => newest,
    stop: () => {
      stopped = true;
    },
  };
}
