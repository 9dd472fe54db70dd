// Device-time pacing of the preview page's playback and the texts of its time line.
export interface PlaybackAnchor {
  pageTimeMs: number;
  deviceUs: bigint;
}

export const maximumTimerMs = 2147483647;

/** Milliseconds until the frame with device time `nextUs` is due, at least 1 and at most the timer limit. */
export function delayUntil(nextUs: bigint, anchor: PlaybackAnchor, speed: number, nowMs: number): number {
  const due = Number(nextUs - anchor.deviceUs) / 1000 / speed - (nowMs - anchor.pageTimeMs);
  return Math.min(maximumTimerMs, Math.max(1, due));
}

/** Seconds from `firstUs` to `us`, whole milliseconds first, two decimals. */
export function secondsSince(us: string, firstUs: string): string {
  const ms = (BigInt(us) - BigInt(firstUs)) / 1000n;
  return (Number(ms) / 1000).toFixed(2);
}
