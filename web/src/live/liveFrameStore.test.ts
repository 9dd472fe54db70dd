// The frame store's state table, the pane refresh rates and the palettes.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { compareIds } from './frameSetIds';
import * as store from './liveFrameStore';
import { paletteFor } from './palettes';
import { createRateTracker, paneRate } from './statistics';

const member = {
  streamId: 2,
  formatId: 2,
  width: 640,
  height: 480,
  strideBytes: 0,
  mediaType: 'image/jpeg' as const,
  dataSize: 9,
};
const frameSet = (id: string) => ({
  sessionId: '7',
  frameSetId: id,
  nativeTimestampUs: '0',
  members: [member, member, member],
});
const bytes = (value: number) => new Uint8Array([value]);

afterEach(() => store.clearLiveFrames());

describe('liveFrameStore', () => {
  it('every change replaces the state object and tells each subscriber once', () => {
    const seen: store.LiveFrames[] = [];
    const unsubscribe = store.subscribeLiveFrames(() => seen.push(store.getLiveFrames()));
    store.publishStreamFrames([{ streamId: 2, frameSetId: '5', member, bytes: bytes(1), sessionId: '7', token: '9' }]);
    store.publishStreamFrames([]);
    store.publishFrameSet(frameSet('5'));
    unsubscribe();
    store.clearLiveFrames();
    expect(seen).toHaveLength(2);
    expect(seen[0]).not.toBe(seen[1]);
    expect(seen[1].streams.get(2)).toMatchObject({ token: '9', frameSetId: '5' });
  });

  it.each([
    ['older', '4', true],
    ['equal', '5', true],
    ['newer', '6', false],
    ['a longer number that is larger', '10', false],
  ])(
    'a frame set stores bytes of a stream whose entry is %s only when the entry is not newer',
    (_name, entryId, stored) => {
      store.publishStreamFrames([{ streamId: 2, frameSetId: entryId, member, bytes: bytes(1) }]);
      store.publishFrameSet(frameSet('5'), new Map([[2, bytes(2)]]));
      expect(store.getLiveFrames().bytes.get(2)?.[0]).toBe(stored ? 2 : 1);
    },
  );

  it('retaining streams notifies only when something was dropped; clearing an empty store does nothing', () => {
    const listener = vi.fn();
    store.publishStreamFrames([
      { streamId: 2, frameSetId: '1', member, bytes: bytes(1) },
      { streamId: 3, frameSetId: '1', member: { ...member, streamId: 3 }, bytes: bytes(1) },
    ]);
    const unsubscribe = store.subscribeLiveFrames(listener);
    store.retainLiveStreams(new Set([2, 3]));
    expect(listener).toHaveBeenCalledTimes(0);
    store.retainLiveStreams(new Set([3]));
    expect([...store.getLiveFrames().streams.keys()]).toEqual([3]);
    store.clearLiveFrames();
    store.clearLiveFrames();
    expect(listener).toHaveBeenCalledTimes(2);
    unsubscribe();
  });

  it('compares ids as unsigned integers, and as texts when they do not parse', () => {
    expect(compareIds('9', '10')).toBe(-1);
    expect(compareIds('18446744073709551616', '18446744073709551615')).toBe(1);
    expect(compareIds('b', 'a')).toBe(1);
  });
});

describe('rates', () => {
  const stats = (emitted: string) => ({ emittedFrameSets: emitted }) as never;

  it('the first sample gives no rate; later ones give per-second rates from the counts', () => {
    const track = createRateTracker();
    expect(track(stats('10'), { ui: 0, perStream: new Map() }, 1000)).toMatchObject({ frameSet: null, ui: null });
    const rates = track(
      stats('25'),
      {
        ui: 30,
        perStream: new Map([
          [2, 15],
          [1, 14],
        ]),
      },
      2000,
    );
    expect(rates.frameSet).toBe('15');
    expect(rates.ui).toBe('30');
    expect(paneRate(rates, 2)).toBe('15 fps');
    expect(paneRate(rates, 3)).toBe('30 fps');
  });

  it('the frame-set rate truncates, and stays when the counter went backwards', () => {
    const track = createRateTracker();
    track(stats('0'), { ui: 0, perStream: new Map() }, 0);
    expect(track(stats('14'), { ui: 0, perStream: new Map() }, 1001).frameSet).toBe('13');
    expect(track(stats('3'), { ui: 0, perStream: new Map() }, 2001).frameSet).toBe('13');
  });

  it('without statistics a pane shows a dash', () => {
    expect(paneRate({ frameSet: null, ui: null, perStream: new Map() }, 1)).toBe('— fps');
  });
});

describe('palettes', () => {
  it.each([
    ['turbo', 0, [122, 4, 3]],
    ['turbo', 64, [242, 167, 46]],
    ['turbo', 128, [51, 218, 138]],
    ['turbo', 192, [43, 130, 206]],
    ['turbo', 255, [48, 18, 59]],
    ['viridis', 0, [253, 231, 37]],
    ['viridis', 128, [33, 145, 140]],
    ['viridis', 255, [68, 1, 84]],
    ['magma', 0, [252, 253, 191]],
    ['magma', 128, [180, 57, 117]],
    ['magma', 255, [0, 0, 4]],
  ] as const)('%s entry %i', (map, index, rgb) => {
    const palette = paletteFor(map);
    expect(palette.length).toBe(1024);
    expect([...palette.subarray(index * 4, index * 4 + 4)]).toEqual([...rgb, 255]);
  });

  it('each request gets its own copy', () => {
    const a = paletteFor('turbo');
    a[0] = 0;
    expect(paletteFor('turbo')[0]).toBe(122);
  });
});
