// The depth pane's renders, one at a time: a depth frame the poll delivers is rendered at once, or, while a
// render is in flight, right after it, without waiting for the next poll. The program delivers no newer
// depth frame until this one is fetched, so the poll leaves depth out while a frame waits here.

export interface DepthChain<Frame> {
  /** A depth frame the poll delivered: rendered now, or as soon as the render in flight ends. */
  offer(frame: Frame): void;
  /** A delivered frame waits for its render: the poll should not ask for depth until it has started. */
  holding(): boolean;
  /** Tear-down: a frame still waiting is never rendered. */
  stop(): void;
}

export function createDepthChain<Frame>(render: (frame: Frame) => Promise<void>): DepthChain<Frame> {
  let alive = true;
  let inFlight = false;
  let waiting: Frame | null = null;

  const start = (frame: Frame) => {
    inFlight = true;
    const next = () => {
      inFlight = false;
      const frameAfter = waiting;
      waiting = null;
      if (alive && frameAfter !== null) start(frameAfter);
    };
    render(frame).then(next, next);
  };

  return {
    offer(frame) {
      if (!alive) return;
      if (inFlight) waiting = frame;
      else start(frame);
    },
    holding: () => waiting !== null,
    stop() {
      alive = false;
      waiting = null;
    },
  };
}
