// The preview page's depth colours, device-time pacing and the client of its reader worker.
import { describe, expect, it } from 'vitest';
import { colourDepthImage, depthColour } from './depthColour';
import { delayUntil, secondsSince } from './playback';
import { RecordingReaderClient, type ReaderEvent } from './readerClient';

describe('depth hue wheel', () => {
  const range = { minimum: 200, maximum: 5000 };
  it.each([
    [0, [0, 0, 0, 255]],
    [200, [255, 0, 0, 255]],
    [100, [255, 0, 0, 255]],
    [1400, [255, 255, 0, 255]],
    [2600, [0, 255, 0, 255]],
    [3800, [0, 255, 255, 255]],
    [5000, [0, 0, 255, 255]],
    [65535, [0, 0, 255, 255]],
  ])('depth %d mm', (depth, rgba) => {
    expect(depthColour(depth, range)).toEqual(rgba);
  });

  it('reads 16-bit little-endian depth row by row at the step', () => {
    const bytes = new Uint8Array([0, 0, 0xc8, 0, 0xee, 0xee, 0x88, 0x13, 0xee, 0xee]);
    const pixels = colourDepthImage({ width: 2, height: 1, step: 10, bytes: bytes.subarray(0, 10) }, range);
    expect(Array.from(pixels)).toEqual([0, 0, 0, 255, 255, 0, 0, 255]);
    // Second row starts at the step (6 bytes), not at width x 2: 0x1388 = 5000 mm, blue.
    const rows = colourDepthImage({ width: 1, height: 2, step: 6, bytes: bytes.subarray(0, 8) }, range);
    expect(Array.from(rows)).toEqual([0, 0, 0, 255, 0, 0, 255, 255]);
    expect(() => colourDepthImage({ width: 1, height: 1, step: 2, bytes }, { minimum: 500, maximum: 500 })).toThrow(
      'Maximum depth must exceed minimum depth',
    );
  });
});

describe('playback pacing', () => {
  const anchor = { pageTimeMs: 1000, deviceUs: 5_000_000n };
  it('waits for the device time of the next frame, scaled by the speed', () => {
    expect(delayUntil(5_066_000n, anchor, 1, 1000)).toBeCloseTo(66, 9);
    expect(delayUntil(5_066_000n, anchor, 4, 1000)).toBeCloseTo(16.5, 9);
    expect(delayUntil(5_066_000n, anchor, 0.5, 1100)).toBeCloseTo(32, 9);
    expect(delayUntil(5_066_000n, anchor, 1, 2000)).toBe(1);
    expect(delayUntil(5_000_000n + 10n ** 13n, anchor, 0.5, 1000)).toBe(2147483647);
  });

  it('shows seconds since the first frame, whole milliseconds first', () => {
    expect(secondsSince('5066999', '5000000')).toBe('0.07');
    expect(secondsSince('25000000', '5000000')).toBe('20.00');
  });
});

describe('reader worker client', () => {
  class FakeWorker {
    onmessage: ((event: MessageEvent) => void) | null = null;
    onerror: ((event: { message: string; preventDefault(): void }) => void) | null = null;
    sent: { type: string; id: number }[] = [];
    terminated = false;
    postMessage(message: { type: string; id: number }) {
      this.sent.push(message);
    }
    answer(data: unknown) {
      this.onmessage?.({ data } as MessageEvent);
    }
    terminate() {
      this.terminated = true;
    }
  }

  it('hands on only the answers to the latest request of the current worker', () => {
    const workers: FakeWorker[] = [];
    const events: ReaderEvent[] = [];
    const client = new RecordingReaderClient(
      (event) => events.push(event),
      () => {
        workers.push(new FakeWorker());
        return workers.at(-1) as unknown as Worker;
      },
    );
    expect(client.requestFrame(0)).toBeNull();
    client.open(new Blob([]));
    const [first] = workers;
    first.answer({ type: 'opened', id: 1, frames: [] });
    const older = client.requestFrame(0)!;
    const newer = client.requestFrame(1)!;
    const frame = { id: '7', deviceTimestampUs: '1', images: [] };
    first.answer({ type: 'frame', id: older, frame });
    first.answer({ type: 'frame', id: newer, frame });
    expect(events).toEqual([
      { type: 'opened', frames: [] },
      { type: 'frame', frame, requestId: newer },
    ]);
    expect(client.isLatest(older)).toBe(false);

    // Another file: the first worker ends, and whatever it still says is not heard.
    client.open(new Blob([]));
    expect(first.terminated).toBe(true);
    first.answer({ type: 'error', id: newer, message: 'late' });
    first.onerror?.({ message: 'gone', preventDefault() {} });
    workers[1].onerror?.({ message: '', preventDefault() {} });
    expect(events.slice(2)).toEqual([{ type: 'failed', message: '' }]);
    expect(workers[1].sent).toEqual([{ type: 'open', id: newer + 1, file: expect.any(Blob) }]);
  });
});
