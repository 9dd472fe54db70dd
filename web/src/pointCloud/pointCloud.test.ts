// The viewer's pieces apart from WebGL: payload decoding, preparation, camera fit and request pacing.
import { describe, expect, it } from 'vitest';
import { DesktopBoundaryError } from '../boundary/errors';
import { PointCloudFeed, RateMeter, type FeedDependencies } from './feed';
import { computeFit, wantsAutoFit } from './fit';
import { decodePointCloudPayload } from './payload';
import { preparePositions } from './prepare';
import { feedInputs, sessionFailure } from './feedFixtures';
import { defaultPointCloudSettings, fpsCaps, toClipMm, toDecimation } from './settings';

function payload(
  points: number[][],
  patch: Partial<Record<'magic' | 'version' | 'header' | 'decimation' | 'stride' | 'valid', number | string>> = {},
  extra = 0,
  id = 42n,
) {
  const bytes = new Uint8Array(32 + points.length * 12 + extra);
  const view = new DataView(bytes.buffer);
  const magic = String(patch.magic ?? 'ORXP');
  for (let i = 0; i < 4; i += 1) bytes[i] = magic.charCodeAt(i);
  view.setUint16(4, Number(patch.version ?? 1), true);
  view.setUint16(6, Number(patch.header ?? 32), true);
  view.setBigUint64(8, id, true);
  view.setUint32(16, points.length, true);
  view.setUint32(20, Number(patch.valid ?? points.length), true);
  view.setUint32(24, Number(patch.decimation ?? 2), true);
  view.setUint32(28, Number(patch.stride ?? 12), true);
  points.forEach((point, i) => point.forEach((value, axis) => view.setFloat32(32 + i * 12 + axis * 4, value, true)));
  return bytes;
}

describe('point-cloud payload', () => {
  it('decodes 32 + 12 n bytes as a float view on the same buffer', () => {
    const bytes = payload(
      [
        [1, 2, 3],
        [-0.5, 0.25, 4],
      ],
      {},
      0,
      18446744073709551615n,
    );
    const cloud = decodePointCloudPayload(bytes.buffer);
    expect(cloud.frameSetId).toBe('18446744073709551615');
    expect([cloud.pointCount, cloud.validPointCount, cloud.decimation]).toEqual([2, 2, 2]);
    expect(Array.from(cloud.positions)).toEqual([1, 2, 3, -0.5, 0.25, 4]);
    expect(cloud.positions.buffer).toBe(bytes.buffer);
  });

  it('copies the points when they do not start on a 4-byte boundary', () => {
    const inner = payload([[1, 2, 3]]);
    const shifted = new Uint8Array(inner.length + 1);
    shifted.set(inner, 1);
    const cloud = decodePointCloudPayload(shifted.subarray(1));
    expect(Array.from(cloud.positions)).toEqual([1, 2, 3]);
    expect(cloud.positions.buffer).not.toBe(shifted.buffer);
  });

  it.each([
    ['shorter than its header', new Uint8Array(31), 'Point-cloud response is shorter than its header'],
    ['another magic', payload([], { magic: 'ORXD' }), 'Point-cloud response has an unsupported protocol header'],
    ['version 2', payload([], { version: 2 }), 'Point-cloud response has an unsupported protocol header'],
    ['a header of 16 bytes', payload([], { header: 16 }), 'Point-cloud response has an unsupported protocol header'],
    ['decimation 3', payload([[1, 1, 1]], { decimation: 3 }), 'Point-cloud response has invalid geometry'],
    ['a stride of 16', payload([[1, 1, 1]], { stride: 16 }), 'Point-cloud response has invalid geometry'],
    ['more valid points than points', payload([[1, 1, 1]], { valid: 2 }), 'Point-cloud response has invalid geometry'],
    ['one byte more', payload([[1, 1, 1]], {}, 1), 'Point-cloud response has invalid geometry'],
  ])('refuses a payload with %s', (_, bytes, text) => {
    expect(() => decodePointCloudPayload(bytes)).toThrow(text);
  });
});

describe('preparation and fit', () => {
  it('drops non-finite points, mirrors x and measures the bounds in place', () => {
    const positions = Float32Array.from([1, 2, 3, NaN, 0, 1, 4, Infinity, 1, -2, -1, 5]);
    const prepared = preparePositions(positions);
    expect(Array.from(prepared.positions)).toEqual([-1, 2, 3, 2, -1, 5]);
    expect(prepared.positions.buffer).toBe(positions.buffer);
    expect(prepared.bounds).toEqual({ minimum: [-1, -1, 3], maximum: [2, 2, 5] });
    expect(preparePositions(Float32Array.from([NaN, 1, 1]))).toEqual({ positions: new Float32Array(0) });
  });

  it('fits the camera to the box of the finite points', () => {
    const fit = computeFit([-1, -1, 1, 1, 1, 3, NaN, 0, 0], 3, 55);
    expect(fit).not.toBeNull();
    const radius = Math.sqrt(3);
    const distance = (radius / Math.sin((27.5 * Math.PI) / 180)) * 1.25;
    expect(fit!.target).toEqual([0, 0, 2]);
    const length = Math.hypot(0.55, 1);
    expect(fit!.position[1]).toBeCloseTo((-0.55 / length) * distance, 9);
    expect(fit!.position[2]).toBeCloseTo(2 - distance / length, 9);
    expect(fit!.near).toBeCloseTo(distance / 1000, 12);
    expect(fit!.far).toBe(100);
    expect(computeFit([NaN, NaN, NaN], 1, 55)).toBeNull();
    // A single point: radius 0.05, distance at its floor of 0.15, near plane at its floor.
    const single = computeFit([0, 0, 1], 1, 55)!;
    expect(single.position[2]).toBeCloseTo(1 - 0.15 / length, 9);
    expect(single.near).toBe(0.001);
  });

  it('fits automatically from 200 points, once per session, never after the user moved the camera', () => {
    expect(wantsAutoFit(199, false, false)).toBe(false);
    expect(wantsAutoFit(200, false, false)).toBe(true);
    expect(wantsAutoFit(5000, true, false)).toBe(false);
    expect(wantsAutoFit(5000, false, true)).toBe(false);
  });

  it('clip entries are rounded and clamped, other decimations become 2', () => {
    expect([toClipMm('12.6'), toClipMm('-4'), toClipMm('70000'), toClipMm('abc'), toClipMm('')]).toEqual([
      13, 0, 65535, 0, 0,
    ]);
    expect([toDecimation('4'), toDecimation(3), toDecimation('x')]).toEqual([4, 2, 2]);
  });
});

const replacedError = () => new DesktopBoundaryError(sessionFailure('LIVE_FRAME_SET_REPLACED', 'replaced'));

describe('request pacing', () => {
  function harness() {
    let now = 0;
    const timers: { at: number; callback: () => void; handle: number }[] = [];
    let handles = 0;
    const requests: { frameSetId: string; decimation: number; newer?: boolean; startedAt: number }[] = [];
    const answers: ((value: unknown) => void)[] = [];
    const failures: ((reason: unknown) => void)[] = [];
    const reported: unknown[] = [];
    const drawn: string[] = [];
    const deps: FeedDependencies = {
      fetchCloud: (request) => {
        requests.push({ ...request, startedAt: now });
        return new Promise((resolve, reject) => {
          answers.push(resolve as (value: unknown) => void);
          failures.push(reject);
        });
      },
      prepare: async (positions) => ({ positions, workerMs: 0 }),
      draw: (_, cloud) => drawn.push(cloud.frameSetId),
      report: (failure) => reported.push(failure),
      now: () => now,
      setTimer: (callback, ms) => {
        handles += 1;
        timers.push({ at: now + ms, callback, handle: handles });
        return handles;
      },
      clearTimer: (handle) => {
        const index = timers.findIndex((timer) => timer.handle === handle);
        if (index >= 0) timers.splice(index, 1);
      },
    };
    const feed = new PointCloudFeed(deps);
    const cloud = (id: string) => ({
      frameSetId: id,
      pointCount: 1,
      validPointCount: 1,
      decimation: 2,
      positions: new Float32Array(3),
    });
    return {
      feed,
      deps,
      requests,
      reported,
      drawn,
      async answer(id: string) {
        answers.shift()!(cloud(id));
        failures.shift();
        await new Promise((r) => setTimeout(r, 0));
      },
      async fail(failure: unknown) {
        failures.shift()!(failure);
        answers.shift();
        await new Promise((r) => setTimeout(r, 0));
      },
      /** Moves the clock on by `ms`, firing each timer due meanwhile at its own time. */
      advance(ms: number) {
        const end = now + ms;
        for (;;) {
          const next = [...timers].sort((a, b) => a.at - b.at)[0];
          if (!next || next.at > end) break;
          timers.splice(timers.indexOf(next), 1);
          now = Math.max(now, next.at);
          next.callback();
        }
        now = end;
      },
    };
  }
  const inputs = feedInputs;

  it.each(fpsCaps)(
    'cap %i: never starts two requests less than 1000 / fpsCap ms apart, one at a time, for new frame sets only',
    async (fpsCap) => {
      const h = harness();
      const settings = { ...defaultPointCloudSettings, fpsCap };
      const pace = 1000 / fpsCap;
      h.feed.update(inputs({ frameSetId: '1', settings }));
      expect(h.requests).toHaveLength(1);
      h.feed.update(inputs({ frameSetId: '2', settings }));
      expect(h.requests).toHaveLength(1);
      await h.answer('1');
      h.advance(pace - 1);
      expect(h.requests).toHaveLength(1);
      h.advance(1);
      expect(h.requests.map((r) => r.frameSetId)).toEqual(['1', '2']);
      await h.answer('2');
      h.advance(1000);
      expect(h.requests).toHaveLength(2);
      expect(h.feed.frameCount).toBe(2);
      // A new frame set every 10 ms. Answers first come one and a half paces late, then at once: the
      // request after a late one still waits the whole gap from the start of the one before.
      const from = h.requests.length;
      for (let t = 0, id = 3; t < 3000; t += 10, id += 1) {
        h.feed.update(inputs({ frameSetId: String(id), settings }));
        const open = h.requests.at(-1)!;
        const delay = t < 1500 ? pace * 1.5 : 0;
        if (h.drawn.length < h.requests.length && h.deps.now() - open.startedAt >= delay) {
          await h.answer(open.frameSetId);
        }
        h.advance(10);
      }
      const starts = h.requests.slice(from).map((r) => r.startedAt);
      expect(starts.length).toBeGreaterThan(3000 / pace / 2);
      const gaps = starts.slice(1).map((at, i) => at - starts[i]);
      // A thousandth of a millisecond for the float sums of the fake clock.
      expect(Math.min(...gaps)).toBeGreaterThan(pace - 0.001);
    },
  );

  // The page learns of each frame set a few milliseconds after the program made it, and the program keeps
  // only its newest: a request that names the page's newest takes any newer one the program has made since.
  // A busy page can also miss a frame set altogether (its poll answers the newest), or hear of it tens of
  // milliseconds late. `least`: clouds drawn per second at least.
  it.each([
    { cameraFps: 15, fpsCap: 10 as const, page: 'hears of every frame set', missEvery: 0, least: 9.5 },
    { cameraFps: 15, fpsCap: 5 as const, page: 'hears of every frame set', missEvery: 0, least: 4.75 },
    { cameraFps: 15, fpsCap: 15 as const, page: 'hears of every frame set', missEvery: 0, least: 14.25 },
    { cameraFps: 30, fpsCap: 10 as const, page: 'hears of every frame set', missEvery: 0, least: 9.5 },
    { cameraFps: 15, fpsCap: 10 as const, page: 'misses one frame set in four', missEvery: 4, least: 7 },
    { cameraFps: 15, fpsCap: 10 as const, page: 'hears of some frame sets late', missEvery: 0, least: 9, late: true },
  ])(
    'camera $cameraFps/s, cap $fpsCap, a page that $page: every cloud asked for is drawn',
    async ({ cameraFps, fpsCap, missEvery, least, late = false }) => {
      const frameMs = 1000 / cameraFps;
      const tripMs = 2;
      const computeMs = 12;
      const lateBy = [0, 5, 70, 10, 20, 75, 15, 30];
      const delivery = (frameSet: number) => 4 + (frameSet % 3) + (late ? lateBy[frameSet % lateBy.length] : 0);
      let now = 0;
      let sequence = 0;
      // `settles`: the event ends a request, so the feed's continuation runs before the next event.
      const events: { at: number; sequence: number; run: () => void; settles: boolean }[] = [];
      const at = (time: number, run: () => void, settles = false) => {
        events.push({ at: time, sequence: (sequence += 1), run, settles });
        return sequence;
      };
      let programNewest = -1;
      let pageNewest: string | null = null;
      const started: { frameSetId: string; at: number }[] = [];
      const drawn: string[] = [];
      const reported: unknown[] = [];
      const settings = { ...defaultPointCloudSettings, fpsCap };
      const feed = new PointCloudFeed({
        fetchCloud: (request) => {
          started.push({ frameSetId: request.frameSetId, at: now });
          return new Promise((resolve, reject) => {
            at(now + tripMs, () => {
              const named = Number(request.frameSetId);
              if (named > programNewest || (named < programNewest && !request.newer))
                at(now + tripMs, () => reject(replacedError()), true);
              else {
                const answered = String(programNewest);
                at(
                  now + computeMs + tripMs,
                  () =>
                    resolve({
                      frameSetId: answered,
                      pointCount: 1,
                      validPointCount: 1,
                      decimation: 2,
                      positions: new Float32Array(3),
                    }),
                  true,
                );
              }
            });
          });
        },
        prepare: async (positions) => ({ positions, workerMs: 0 }),
        draw: (_, cloud) => drawn.push(cloud.frameSetId),
        report: (failure) => reported.push(failure),
        now: () => now,
        // A browser's timer fires a little after its time.
        setTimer: (callback, ms) => at(now + ms + 1, callback),
        clearTimer: (handle) => {
          const index = events.findIndex((event) => event.sequence === handle);
          if (index >= 0) events.splice(index, 1);
        },
        newestFrameSetId: () => pageNewest,
      });
      const seconds = 20;
      for (let frameSet = 0; frameSet * frameMs < seconds * 1000; frameSet += 1) {
        at(frameSet * frameMs, () => {
          programNewest = frameSet;
          if (missEvery && frameSet % missEvery === 1) return;
          at(now + delivery(frameSet), () => {
            // A frame set heard of late can arrive after a newer one: the store keeps the newest.
            if (pageNewest !== null && Number(pageNewest) > frameSet) return;
            pageNewest = String(frameSet);
            feed.update(inputs({ frameSetId: pageNewest, settings }));
          });
        });
      }
      while (events.length > 0) {
        events.sort((a, b) => a.at - b.at || a.sequence - b.sequence);
        const next = events.shift()!;
        now = next.at;
        next.run();
        if (next.settles) await new Promise((r) => setTimeout(r, 0));
      }
      const gaps = started.slice(1).map((request, i) => request.at - started[i].at);
      expect(Math.min(...gaps)).toBeGreaterThan(1000 / fpsCap - 0.001);
      expect(reported).toEqual([]);
      expect(drawn).toHaveLength(started.length);
      expect(drawn.length).toBeGreaterThan(seconds * least);
      // Each frame set is drawn once at most, and once the camera stops its last frame set is drawn.
      expect(new Set(drawn).size).toBe(drawn.length);
      expect(drawn.at(-1)).toBe(String(programNewest));
    },
  );

  it('the next request keeps its pace while the last cloud is prepared; of the answers waiting, the newest is drawn next', async () => {
    const h = harness();
    const preparing: (() => void)[] = [];
    h.deps.prepare = (positions) => new Promise((resolve) => preparing.push(() => resolve({ positions, workerMs: 0 })));
    const pace = 1000 / defaultPointCloudSettings.fpsCap;
    h.feed.update(inputs({ frameSetId: '1' }));
    await h.answer('1');
    for (const id of ['2', '3']) {
      h.feed.update(inputs({ frameSetId: id }));
      h.advance(pace * 2);
      expect(h.requests.at(-1)?.frameSetId).toBe(id);
      await h.answer(id);
    }
    expect(h.requests.map((r) => r.frameSetId)).toEqual(['1', '2', '3']);
    // One preparation at a time: the answers for 2 and 3 came while 1 was prepared, and 3 replaced 2.
    expect(preparing).toHaveLength(1);
    preparing[0]();
    await new Promise((r) => setTimeout(r, 0));
    expect(preparing).toHaveLength(2);
    preparing[1]();
    await new Promise((r) => setTimeout(r, 0));
    expect(h.drawn).toEqual(['1', '3']);
    expect(h.feed.frameCount).toBe(2);
    expect(h.reported).toEqual([]);
  });

  it('asks for the newest frame set the store holds when the request starts, not the one last rendered', async () => {
    const h = harness();
    let newest: string | null = '9';
    h.feed = new PointCloudFeed({ ...h.deps, newestFrameSetId: (session) => (session === '7' ? newest : null) });
    h.feed.update(inputs({ frameSetId: '8' }));
    await h.answer('9');
    newest = null;
    h.feed.update(inputs({ frameSetId: '10' }));
    h.advance(100);
    expect(h.requests.map((r) => r.frameSetId)).toEqual(['9', '10']);
  });

  it('lets the program answer a newer frame set, which is not asked for again; a step asks for its own', async () => {
    const h = harness();
    h.feed.update(inputs({ frameSetId: '1' }));
    expect(h.requests.map(({ frameSetId, newer }) => ({ frameSetId, newer }))).toEqual([
      { frameSetId: '1', newer: true },
    ]);
    await h.answer('3'); // the program had made 3 by the time the request came
    for (const heard of ['2', '3']) {
      h.feed.update(inputs({ frameSetId: heard }));
      h.advance(1000);
    }
    expect(h.requests).toHaveLength(1);
    h.feed.update(inputs({ frameSetId: '4' }));
    expect(h.requests.at(-1)).toMatchObject({ frameSetId: '4', newer: true });
    await h.answer('4');
    h.feed.update(inputs({ frameSetId: '4', paused: true, singleFrameCounter: 1 }));
    expect(h.requests).toHaveLength(3);
    expect(h.requests.at(-1)).toMatchObject({ frameSetId: '4' });
    expect(h.requests.at(-1)?.newer).toBeUndefined();
    await h.answer('4');
    expect(h.drawn).toEqual(['3', '4', '4']);
    expect(h.feed.frameCount).toBe(2);
  });

  it('a replaced frame set is skipped silently and the next one keeps the pace', async () => {
    const h = harness();
    h.feed.update(inputs({ frameSetId: '1' }));
    await h.answer('1');
    h.advance(100);
    h.feed.update(inputs({ frameSetId: '2' }));
    expect(h.requests.map((r) => r.frameSetId)).toEqual(['1', '2']);
    await h.fail(replacedError());
    // Requests stay at the pace, answered or replaced, and the replaced one is not asked again.
    h.feed.update(inputs({ frameSetId: '2' }));
    h.advance(1000);
    expect(h.requests).toHaveLength(2);
    h.feed.update(inputs({ frameSetId: '3' }));
    expect(h.requests.map((r) => r.frameSetId)).toEqual(['1', '2', '3']);
    expect(h.reported).toEqual([]);
  });

  it('paused asks nothing; each single step asks exactly once', async () => {
    const h = harness();
    h.feed.update(inputs({ paused: true }));
    h.advance(5000);
    expect(h.requests).toHaveLength(0);
    h.feed.update(inputs({ paused: true, singleFrameCounter: 1 }));
    expect(h.requests).toHaveLength(1);
    await h.answer('1');
    h.feed.update(inputs({ paused: true, singleFrameCounter: 1, frameSetId: '2' }));
    h.advance(5000);
    expect(h.requests).toHaveLength(1);
  });

  it('a step whose frame set was replaced takes the next frame set', async () => {
    const h = harness();
    h.feed.update(inputs({ paused: true, singleFrameCounter: 1 }));
    await h.fail(replacedError());
    expect(h.requests).toHaveLength(1);
    h.feed.update(inputs({ paused: true, singleFrameCounter: 1, frameSetId: '2' }));
    expect(h.requests.map((r) => r.frameSetId)).toEqual(['1', '2']);
    await h.answer('2');
    h.feed.update(inputs({ paused: true, singleFrameCounter: 1, frameSetId: '3' }));
    h.advance(5000);
    expect(h.requests).toHaveLength(2);
    expect(h.reported).toEqual([]);
  });

  it('an invalid clip range or a WebGL failure asks nothing', () => {
    const h = harness();
    h.feed.update(inputs({ settings: { ...defaultPointCloudSettings, minimumDepthMm: 3000, maximumDepthMm: 300 } }));
    h.feed.update(inputs({ webglFailed: true }));
    h.feed.update(inputs({ sessionId: null }));
    h.advance(5000);
    expect(h.requests).toHaveLength(0);
  });

  it('drops answers of an older key and skips replaced frame sets silently', async () => {
    const h = harness();
    h.feed.update(inputs());
    h.feed.update(inputs({ settings: { ...defaultPointCloudSettings, decimation: 4 } }));
    await h.answer('1');
    expect(h.drawn).toEqual([]);
    h.advance(100);
    expect(h.requests.at(-1)).toMatchObject({ decimation: 4 });
    await h.fail(replacedError());
    expect(h.reported).toEqual([]);
    h.feed.update(inputs({ settings: { ...defaultPointCloudSettings, decimation: 4 }, frameSetId: '2' }));
    h.advance(1000);
    await h.fail(new Error('Point-cloud response has invalid geometry'));
    expect(h.reported).toHaveLength(1);
  });

  it('measures the rate with one decimal', () => {
    const meter = new RateMeter(0);
    expect(meter.sample(10, 1000)).toBe('10.0');
    expect(meter.sample(13, 1500)).toBe('6.0');
  });
});
