// One animation frame paints every image pane. Each picture drawn into a canvas has the page composited
// again, and without a GPU (WebKitGTK composites in software) a composite costs far more than the drawing
// itself: panes that each drew the moment their picture was ready had the window composited once per
// picture. Here a pane hands over its newest picture and the next frame paints all waiting pictures
// together; a picture replaced before its frame came is let go unpainted.
// Every frame with a waiting picture paints: the eyes deliver 30 pictures a second each, out of step with
// one another and with the display, so a frame held back to pace the paints at 30 a second let the eye's
// next picture replace the waiting one, the more so where frames come less than 33 ms apart without a
// steady beat. The engine already spaces its frames as far as its compositing needs.

export interface PaintClock {
  requestFrame(callback: (time: number) => void): void;
}

export interface PaintScheduler {
  /**
   * Queues the pane's newest picture: `paint` runs in the next frame that paints, `drop` instead when a
   * newer picture replaces it or the pane cancels first. Neither may throw.
   */
  submit(pane: string, paint: () => void, drop?: () => void): void;
  /** Lets go of the pane's waiting picture, for a pane that goes away or starts over. */
  cancel(pane: string): void;
}

interface Waiting {
  paint(): void;
  drop?(): void;
}

export function createPaintScheduler(clock: PaintClock): PaintScheduler {
  const waiting = new Map<string, Waiting>();
  let requested = false;

  const onFrame = () => {
    requested = false;
    const pictures = [...waiting.values()];
    waiting.clear();
    for (const picture of pictures) picture.paint();
  };
  const request = () => {
    if (requested) return;
    requested = true;
    clock.requestFrame(onFrame);
  };

  return {
    submit(pane, paint, drop) {
      waiting.get(pane)?.drop?.();
      waiting.set(pane, { paint, drop });
      request();
    },
    cancel(pane) {
      waiting.get(pane)?.drop?.();
      waiting.delete(pane);
    },
  };
}

/**
 * The page's scheduler, on the page's animation frames; where there are none (a page without a display),
 * every picture paints at once.
 */
export const livePaints: PaintScheduler =
  typeof requestAnimationFrame === 'function'
    ? createPaintScheduler({ requestFrame: (callback) => requestAnimationFrame(callback) })
    : {
        submit: (_pane, paint) => paint(),
        cancel: () => {},
      };
