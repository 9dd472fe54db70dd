// Default pane layouts and the move and resize limits.
import { describe, expect, it } from 'vitest';
import { defaultLayout, layoutKey, moved, resized } from './layout';

describe('layout', () => {
  it.each([
    [1, [{ x: 0, y: 0, width: 1, height: 1 }]],
    [
      2,
      [
        { x: 0, y: 0, width: 0.5, height: 1 },
        { x: 0.5, y: 0, width: 0.5, height: 1 },
      ],
    ],
    [
      3,
      [
        { x: 0, y: 0, width: 1, height: 0.5 },
        { x: 0, y: 0.5, width: 0.5, height: 0.5 },
        { x: 0.5, y: 0.5, width: 0.5, height: 0.5 },
      ],
    ],
  ])('%i panes', (count, rects) => {
    expect(defaultLayout(count)).toEqual(rects);
  });

  it('four panes fill the quarters in order', () => {
    expect(defaultLayout(4).map(({ x, y }) => [x, y])).toEqual([
      [0, 0],
      [0.5, 0],
      [0, 0.5],
      [0.5, 0.5],
    ]);
  });

  it('a move stays inside the grid', () => {
    expect(moved({ x: 0.5, y: 0.5, width: 0.5, height: 0.5 }, 0.3, -0.9)).toEqual({
      x: 0.5,
      y: 0,
      width: 0.5,
      height: 0.5,
    });
  });

  it('a pane at the right edge cannot grow past it, and its minimum shrinks to what is left', () => {
    expect(resized({ x: 0.5, y: 0, width: 0.5, height: 1 }, 0.4, 0, 0.2, 0.2).width).toBe(0.5);
    expect(resized({ x: 0.9, y: 0, width: 0.1, height: 1 }, -0.5, 0, 0.2, 0.2).width).toBeCloseTo(0.1);
    expect(resized({ x: 0, y: 0, width: 0.5, height: 0.5 }, -0.45, 0, 0.2, 0.2).width).toBe(0.2);
  });

  it('the layout key ignores order', () => {
    expect(layoutKey(['right', 'left'])).toBe(layoutKey(['left', 'right']));
  });
});
