// The depth chain against a render whose every call ends only when the test says so: what is rendered,
// when, and never two at once.
import { describe, expect, it } from 'vitest';
import { createDepthChain } from './depthChain';

function harness() {
  const started: string[] = [];
  const pending: Array<{ finish(): void; fail(): void }> = [];
  let inFlight = 0;
  let mostInFlight = 0;
  const chain = createDepthChain((frame: string) => {
    started.push(frame);
    inFlight += 1;
    mostInFlight = Math.max(mostInFlight, inFlight);
    return new Promise<void>((resolve, reject) => {
      pending.push({
        finish: () => {
          inFlight -= 1;
          resolve();
        },
        fail: () => {
          inFlight -= 1;
          reject(new Error('render failed'));
        },
      });
    });
  });
  // A settled render hands over to the next one in a microtask: one macrotask later it has happened.
  const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
  return { chain, started, pending, settle, mostInFlight: () => mostInFlight };
}

type Step = ['offer', string] | ['finish'] | ['fail'] | ['stop'];

describe('depth chain', () => {
  it.each<[string, Step[], string[], boolean]>([
    ['a frame offered while idle renders at once', [['offer', 'a']], ['a'], false],
    [
      'a frame offered during a render waits for it',
      [
        ['offer', 'a'],
        ['offer', 'b'],
      ],
      ['a'],
      true,
    ],
    [
      'the waiting frame starts as soon as the render ends, with no further offer',
      [['offer', 'a'], ['offer', 'b'], ['finish']],
      ['a', 'b'],
      false,
    ],
    ['a failed render hands over too', [['offer', 'a'], ['offer', 'b'], ['fail']], ['a', 'b'], false],
    [
      'of two frames offered during one render the newer is rendered',
      [['offer', 'a'], ['offer', 'b'], ['offer', 'c'], ['finish']],
      ['a', 'c'],
      false,
    ],
    [
      'after a render ends, the next frame renders at once',
      [['offer', 'a'], ['finish'], ['offer', 'b']],
      ['a', 'b'],
      false,
    ],
    ['a stopped chain drops its waiting frame', [['offer', 'a'], ['offer', 'b'], ['stop'], ['finish']], ['a'], false],
    ['a stopped chain renders nothing new', [['stop'], ['offer', 'a']], [], false],
  ])('%s', async (_name, steps, rendered, holding) => {
    const h = harness();
    let finished = 0;
    for (const step of steps) {
      if (step[0] === 'offer') h.chain.offer(step[1]);
      else if (step[0] === 'stop') h.chain.stop();
      else {
        const render = h.pending[finished++];
        if (step[0] === 'finish') render.finish();
        else render.fail();
      }
      await h.settle();
    }
    expect(h.started).toEqual(rendered);
    expect(h.chain.holding()).toBe(holding);
    expect(h.mostInFlight()).toBeLessThanOrEqual(1);
  });
});
