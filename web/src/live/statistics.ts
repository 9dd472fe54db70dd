// Refresh rates shown in the pane footers, derived from two statistics samples a second apart: frame
// sets the backend emitted, stream passes the page completed, and frames each pane received.
import type { LiveSessionStatistics } from '../boundary/schemas';

export interface Rates {
  frameSet: string | null;
  ui: string | null;
  perStream: ReadonlyMap<number, string>;
}

interface Sample {
  at: number;
  emitted: bigint;
  ui: number;
  perStream: Map<number, number>;
}

export const noRates: Rates = { frameSet: null, ui: null, perStream: new Map() };

/** Keeps the previous sample; each reply gives the rates since it (or the last rates, kept, at first). */
export function createRateTracker() {
  let previous: Sample | null = null;
  let rates: Rates = noRates;
  return (
    reply: LiveSessionStatistics,
    counts: { ui: number; perStream: ReadonlyMap<number, number> },
    now: number,
  ): Rates => {
    const emitted = BigInt(reply.emittedFrameSets);
    const next: Rates = { ...rates, perStream: new Map(rates.perStream) };
    if (previous && now > previous.at) {
      const elapsed = now - previous.at;
      if (emitted >= previous.emitted) {
        const divisor = BigInt(Math.max(1, Math.round(elapsed)));
        next.frameSet = (((emitted - previous.emitted) * 1000n) / divisor).toString();
      }
      next.ui = String(Math.round(((counts.ui - previous.ui) * 1000) / elapsed));
      const perStream = new Map<number, string>();
      for (const [streamId, count] of counts.perStream) {
        perStream.set(
          streamId,
          String(Math.round(((count - (previous.perStream.get(streamId) ?? 0)) * 1000) / elapsed)),
        );
      }
      next.perStream = perStream;
    }
    previous = { at: now, emitted, ui: counts.ui, perStream: new Map(counts.perStream) };
    rates = next;
    return rates;
  };
}

/** The footer value of a pane: its own rate, else the page's, else the frame-set rate. */
export function paneRate(rates: Rates, streamId: number): string {
  return `${rates.perStream.get(streamId) ?? rates.ui ?? rates.frameSet ?? '—'} fps`;
}
