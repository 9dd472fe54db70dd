import { describe, expect, it } from 'vitest';
import { createPaintScheduler } from './paintScheduler';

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
    ['a 60 Hz display paints every frame', [0, 16.7, 33.4, 50.1], [0, 16.7, 33.4, 50.1]],
    ["frames closer than the camera's interval each paint", [0, 22, 45, 67, 90], [0, 22, 45, 67, 90]],
    ['a slow display paints every frame', [0, 80, 200], [0, 80, 200]],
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

  // Each eye delivers every 33 ms with a few milliseconds of jitter, out of step with the other and with
  // the display; a frame that held a picture back for a shared paint had the next picture replace it.
  it.each([
    ['a 60 Hz display', 1000 / 60],
    ['a display whose frames come every 25 ms', 25],
  ])('every picture of two eyes at 30/s paints on %s', (_name, frameMs) => {
    const { clock, log, submit } = setUp();
    const jitter = [0, 3, -2, 4, -3, 1, 2, -4, 3, 0];
    const arrivals = [
      ...jitter.map((j, i) => ({ at: 5 + i * (1000 / 30) + j, pane: 'left', picture: `l${i}` })),
      ...jitter.map((j, i) => ({ at: 21 + i * (1000 / 30) - j, pane: 'right', picture: `r${i}` })),
    ].sort((a, b) => a.at - b.at);
    let next = 0;
    for (let time = 0; time < 400; time += frameMs) {
      while (next < arrivals.length && arrivals[next].at < time) {
        const { pane, picture } = arrivals[next];
        submit(pane, picture);
        next += 1;
      }
      clock.frame(time);
    }
    expect(log.filter((line) => line.startsWith('drop'))).toEqual([]);
    expect(log.filter((line) => line.startsWith('paint'))).toHaveLength(arrivals.length);
  });

  it('asks for one frame at a time, and for none once nothing waits', () => {
    const { clock, log, submit } = setUp();
    submit('left', 'l1');
    submit('right', 'r1');
    expect(clock.requests()).toBe(1);
    clock.frame(0);
    expect(log).toEqual(['paint left l1', 'paint right r1']);
    expect(clock.requests()).toBe(0);
    submit('left', 'l2');
    submit('left', 'l3');
    expect(clock.requests()).toBe(1);
    clock.frame(16.7);
    expect(log.slice(2)).toEqual(['drop left l2', 'paint left l3']);
    expect(clock.requests()).toBe(0);
  });
});
