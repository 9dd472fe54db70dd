// Pane rectangles in fractions of the grid: the default layout per pane count, and the move and resize
// rules that keep a pane inside the grid.
export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function defaultLayout(count: number): Rect[] {
  return Array.from({ length: count }, (_, i) => {
    if (count === 1) return { x: 0, y: 0, width: 1, height: 1 };
    if (count === 2) return { x: i / 2, y: 0, width: 0.5, height: 1 };
    if (count === 3)
      return i === 0 ? { x: 0, y: 0, width: 1, height: 0.5 } : { x: (i - 1) / 2, y: 0.5, width: 0.5, height: 0.5 };
    return { x: (i % 2) / 2, y: Math.floor(i / 2) / 2, width: 0.5, height: 0.5 };
  });
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export function moved(start: Rect, dx: number, dy: number): Rect {
  return { ...start, x: clamp(start.x + dx, 0, 1 - start.width), y: clamp(start.y + dy, 0, 1 - start.height) };
}

/** Resize from the bottom-right corner; the minimum shrinks to what is left of the grid. */
export function resized(start: Rect, dx: number, dy: number, minWidth: number, minHeight: number): Rect {
  return {
    ...start,
    width: clamp(start.width + dx, Math.min(minWidth, 1 - start.x), 1 - start.x),
    height: clamp(start.height + dy, Math.min(minHeight, 1 - start.y), 1 - start.y),
  };
}

/** The key under which a set of panes remembers its layout. */
export const layoutKey = (ids: readonly string[]) => [...ids].sort().join(':');
