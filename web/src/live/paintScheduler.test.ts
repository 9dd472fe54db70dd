import { describe, expect, it } from 'vitest';
import { createPaintScheduler, paintIntervalMs } from './paintScheduler';

/** A display whose frames come when the test says, at the times it names. */
function manualClock() {
  const callbacks: ((time: number) => void)[] = [];
  return {
    requests: () => callbacks.length,
    requestFrame: (callback: (time: number) => void) => void callbacks.push(callback),
    frame(time: number) {
      const due = callbacks.splice(0);
      for (const callback of due) callback(time);
    },
  };
}

function setUp() {
  const clock = manualClock();
  const scheduler = createPaintScheduler(clock);
  const log: string[] = [];
  const submit = (pane: string, picture: string) =>
    scheduler.submit(
      pane,
      () => log.push(`paint ${pane} ${picture}`),
      () => log.push(`drop ${pane} ${picture}`),
    );
  return { clock, scheduler, log, submit };
}

describe('paint scheduler', () => {
  it('paints the waiting pictures of every pane in one frame, and nothing before it', () => {
    const { clock, log, submit } = setUp();
    submit('depth', 'd1');
    submit('left', 'l1');
    submit('right', 'r1');
    expect(log).toEqual([]);
    expect(clock.requests()).toBe(1);
    clock.frame(1000);
    expect(log).toEqual(['paint depth d1', 'paint left l1', 'paint right r1']);
    expect(clock.requests()).toBe(0);
  });

  it('lets go of a picture replaced before its frame and paints the newer one', () => {
    const { clock, log, submit } = setUp();
    submit('left', 'l1');
    submit('left', 'l2');
    submit('right', 'r1');
    clock.frame(1000);
    expect(log).toEqual(['drop left l1', 'paint left l2', 'paint right r1']);
  });

  it('a cancelled pane lets go of its picture; the others still paint', () => {
    const { clock, scheduler, log, submit } = setUp();
    submit('left', 'l1');
    submit('right', 'r1');
    scheduler.cancel('left');
    scheduler.cancel('depth');
    clock.frame(1000);
    expect(log).toEqual(['drop left l1', 'paint right r1']);
  });

  // Frames at the display's rate; a picture is waiting before every frame. Painted: the frames that paint.
  it.each([
    ['a 60 Hz display paints every other frame', [0, 16.7, 33.4, 50.1, 66.8, 83.5], [0, 33.4, 66.8]],
    ['a frame a little early still paints', [0, 16.5, 31, 47.5, 62], [0, 31, 62]],
    ['a 30 Hz display paints every frame', [0, 33.3, 66.7, 100], [0, 33.3, 66.7, 100]],
    ['a slow display paints every frame', [0, 80, 200], [0, 80, 200]],
    ['after a pause the first frame paints', [0, 500, 516.7, 533.4], [0, 500, 533.4]],
  ])('%s', (_name, frames, painted) => {
    const { clock, log, submit } = setUp();
    const paintedAt: number[] = [];
    for (const time of frames) {
      submit('left', `at ${time}`);
      const before = log.filter((line) => line.startsWith('paint')).length;
      clock.frame(time);
      if (log.filter((line) => line.startsWith('paint')).length > before) paintedAt.push(time);
    }
    expect(paintedAt).toEqual(painted);
  });

  it('asks for one frame at a time, and for none once nothing waits', () => {
    const { clock, log, submit } = setUp();
    submit('left', 'l1');
    submit('right', 'r1');
    expect(clock.requests()).toBe(1);
    clock.frame(0);
    submit('left', 'l2');
    clock.frame(paintIntervalMs / 2);
    // Too soon to paint: the picture waits for the next frame, which is asked for once.
    expect(log).toEqual(['paint left l1', 'paint right r1']);
    expect(clock.requests()).toBe(1);
    clock.frame(paintIntervalMs);
    expect(log.at(-1)).toBe('paint left l2');
    expect(clock.requests()).toBe(0);
  });
});
