// The preview page's reader against recordings written by @mcap/core with the program's own schemas:
// a sound recording groups, orders and reads back; each structural fault ends with its own text.
import { Blob as NodeBlob } from 'node:buffer';
import { TempBuffer } from '@mcap/core';
import { describe, expect, it } from 'vitest';
import { buildRecording, type RecordingOptions } from '../../e2e/mcapFixtures.mjs';
import { blobReadable, compareGroups, RecordingReader } from './recording';
import { workerPoolScanner } from './scanPool';
import { scanRuns, type ScanReply } from './chunkScan';
import { readBlobPieces } from './fileRanges';
import type { ScanRequest } from './chunkScan.worker';

/** A readable over `bytes` itself (later changes show through) that notes every range read. */
function countingReadable(bytes: Uint8Array) {
  const reads: [number, number][] = [];
  return {
    reads,
    readable: {
      size: async () => BigInt(bytes.length),
      read: async (offset: bigint, length: bigint) => {
        reads.push([Number(offset), Number(length)]);
        return bytes.slice(Number(offset), Number(offset + length));
      },
    },
  };
}

// The recorder's layout: a chunk closes once it holds enough, so a frame set's point cloud shares the
// chunk with its images.
const withPointClouds = { chunkSize: 150_000, pointCloudBytes: 200_000 };

async function open(options: RecordingOptions = {}) {
  const bytes = await buildRecording(options);
  return RecordingReader.open(blobReadable(new Blob([bytes as Uint8Array<ArrayBuffer>])));
}

describe('recording reader', () => {
  it('lists the frame sets in publish order and reads each with its images', async () => {
    const recording = await open({ frames: 4 });
    expect(recording.frames()).toEqual([
      { id: '100', deviceTimestampUs: '1000000' },
      { id: '101', deviceTimestampUs: '1066667' },
      { id: '102', deviceTimestampUs: '1133334' },
      { id: '103', deviceTimestampUs: '1200001' },
    ]);
    const frame = await recording.readFrame(2);
    expect(frame.id).toBe('102');
    expect(
      frame.images.map((image) => [image.stream, image.width, image.height, image.step, image.bytes.length]),
    ).toEqual([
      [1, 4, 2, 8, 16],
      [2, 0, 0, 0, 14],
      [3, 0, 0, 0, 14],
    ]);
    await expect(recording.readFrame(4)).rejects.toThrow('Frame is outside the recording');
    await expect(recording.readFrame(-1)).rejects.toThrow('Frame is outside the recording');
  });

  it('orders frame sets by publish time, those of one publish time by their ids as integers', () => {
    const groups = [
      { publishTime: 7n, id: '12' },
      { publishTime: 5n, id: '500' },
      { publishTime: 7n, id: '9' },
      { publishTime: 7n, id: '100' },
    ];
    expect(groups.sort(compareGroups).map((group) => group.id)).toEqual(['500', '9', '12', '100']);
  });

  it('reports progress while indexing, every 200 messages', async () => {
    const counts: number[] = [];
    const bytes = await buildRecording({ frames: 120 });
    await RecordingReader.open(blobReadable(new Blob([bytes as Uint8Array<ArrayBuffer>])), (count) =>
      counts.push(count),
    );
    expect(counts).toEqual([50, 100]);
  });

  it('refuses ranges outside the file', async () => {
    const readable = blobReadable(new Blob([new Uint8Array(10)]));
    await expect(readable.read(8n, 4n)).rejects.toThrow('Invalid file offset');
    await expect(readable.read(-1n, 1n)).rejects.toThrow('Invalid file offset');
    expect(await readable.read(6n, 4n)).toHaveLength(4);
  });

  const openFaults: [string, RecordingOptions, string | RegExp][] = [
    [
      'no frame-set channel',
      { omitFrameSetChannel: true },
      'No device FrameSet metadata; synchronized preview is unavailable',
    ],
    ['a second frame-set channel', { duplicateFrameSetChannel: true }, 'Duplicate FrameSet channel'],
    ['a second left image channel', { duplicateImageChannel: true }, 'Duplicate image channel'],
    [
      'a depth channel with another schema',
      { depthSchemaName: 'foxglove.CompressedImage' },
      'Unsupported MCAP image schema',
    ],
    ['a schema without data', { depthSchema: { data: new Uint8Array() } }, 'Unsupported MCAP image schema'],
    ['a schema encoded otherwise', { depthSchema: { encoding: 'jsonschema' } }, 'Unsupported MCAP image schema'],
    ['messages encoded as JSON', { messageEncoding: 'json' }, 'Unsupported MCAP image schema'],
    ['two frame sets with one id', { frameSetIdOf: (i) => (i === 2 ? 100 : 100 + i) }, 'Duplicate FrameSet ID'],
    [
      'an image without a frame set',
      { strayImage: (i) => i === 1 },
      'No complete frames or images without FrameSet metadata',
    ],
    ['no frame set at all', { frames: 0 }, 'No complete frames or images without FrameSet metadata'],
    [
      'two images of a stream at one time',
      { repeatImage: (i, s) => i === 0 && s === 3 },
      'Duplicate image at one device timestamp',
    ],
    ['a missing image', { dropImage: (i, s) => i === 1 && s === 2 }, 'Missing or undeclared FrameSet image'],
    [
      'a member naming another topic',
      {
        frameSetOf: (i, r) =>
          i === 0
            ? { ...r, members: (r.members as { stream: number }[]).map((m) => ({ ...m, channel: '/elsewhere' })) }
            : r,
      },
      'Missing FrameSet member',
    ],
    [
      'a selection without its member',
      { frameSetOf: (i, r) => (i === 0 ? { ...r, selectedStreams: [1, 2] } : r) },
      'Invalid FrameSet membership',
    ],
    [
      'a stream selected twice',
      { frameSetOf: (i, r) => (i === 0 ? { ...r, selectedStreams: [1, 2, 2] } : r) },
      'Invalid FrameSet membership',
    ],
    [
      'an incomplete frame set',
      { frameSetOf: (i, r) => (i === 0 ? { ...r, complete: false } : r) },
      /^Invalid FrameSet: complete/,
    ],
    ['compressed chunks', { compressed: true }, /zstd/],
  ];

  it.each(openFaults)('fails to open with %s', async (_, options, text) => {
    const failure = await open(options).then(
      () => null,
      (error: Error) => error.message,
    );
    if (typeof text === 'string') expect(failure).toBe(text);
    else expect(failure).toMatch(text);
  });

  const frameFaults: [string, RecordingOptions, string][] = [
    [
      'a JPEG without its start marker',
      { jpegOf: (i, s) => (i === 0 && s === 3 ? Uint8Array.from([0xff, 0xd9, 0, 0, 0]) : undefined) },
      'Invalid JPEG payload',
    ],
    [
      'a JPEG of three bytes',
      { jpegOf: (i, s) => (i === 0 && s === 2 ? Uint8Array.from([0xff, 0xd8, 0xff]) : undefined) },
      'Invalid JPEG payload',
    ],
    [
      'a depth row shorter than its width',
      { depthOf: (i) => (i === 0 ? { width: 4, height: 2, step: 6, data: new Uint8Array(12) } : undefined) },
      'Invalid depth dimensions or payload length',
    ],
    [
      'depth bytes short of step x height',
      { depthOf: (i) => (i === 0 ? { width: 4, height: 2, step: 8, data: new Uint8Array(15) } : undefined) },
      'Invalid depth dimensions or payload length',
    ],
  ];

  it.each(frameFaults)('opens but fails to read a frame with %s', async (_, options, text) => {
    const recording = await open(options);
    await expect(recording.readFrame(0)).rejects.toThrow(text);
    await expect(recording.readFrame(1)).resolves.toMatchObject({ id: '101' });
  });

  it('keeps 64-bit ids and timestamps exact', async () => {
    const recording = await open({
      frames: 1,
      startUs: 9_007_199_254_740_993n,
      frameSetIdOf: () => '18446744073709551615',
    });
    expect(recording.frames()).toEqual([{ id: '18446744073709551615', deviceTimestampUs: '9007199254740993' }]);
  });

  it('does not need the whole file in memory: the cache of message indexes stays bounded', async () => {
    const bytes = await buildRecording({ frames: 60, chunkSize: 2048 });
    const buffer = new TempBuffer(bytes);
    let read = 0;
    const readable = {
      size: () => buffer.size(),
      read: async (offset: bigint, length: bigint) => {
        read += Number(length);
        return buffer.read(offset, length);
      },
    };
    const recording = await RecordingReader.open(readable);
    const before = read;
    await recording.readFrame(30);
    expect(read - before).toBeLessThan(bytes.length / 4);
  });

  it('reads a frame set from its image records alone, not the point clouds in the same chunk', async () => {
    const bytes = await buildRecording({ frames: 6, ...withPointClouds });
    const { reads, readable } = countingReadable(bytes);
    const recording = await RecordingReader.open(readable);
    reads.length = 0;
    const frame = await recording.readFrame(3);
    expect(frame.id).toBe('103');
    // Three image records of a few dozen bytes each, read together.
    expect(reads).toHaveLength(1);
    expect(reads[0][1]).toBeLessThan(1000);
  });

  it('reads every chunk once while opening, none whole afterwards and never the whole file', async () => {
    const bytes = await buildRecording({ frames: 8, ...withPointClouds });
    const { reads, readable } = countingReadable(bytes);
    const recording = await RecordingReader.open(readable);
    expect(Math.max(...reads.map(([, length]) => length))).toBeLessThan(bytes.length / 4);
    const offsets = reads.map(([offset]) => offset);
    expect(new Set(offsets).size).toBe(offsets.length);
    reads.length = 0;
    for (let position = 0; position < 8; position += 1) await recording.readFrame(position);
    // Chunks here are over 200 kB; a frame set's read may take in a small gap (a schema record) between images.
    expect(Math.max(...reads.map(([, length]) => length))).toBeLessThan(70_000);
  });

  it('reads the next frame sets ahead of a sequential reader, each once', async () => {
    const bytes = await buildRecording({ frames: 8, ...withPointClouds });
    const { reads, readable } = countingReadable(bytes);
    const recording = await RecordingReader.open(readable);
    reads.length = 0;
    await recording.readFrame(0);
    // Frame set 0 and the three after it.
    expect(reads).toHaveLength(4);
    for (let position = 1; position < 8; position += 1) await recording.readFrame(position);
    expect(reads).toHaveLength(8);
    expect(new Set(reads.map(([offset]) => offset)).size).toBe(8);
  });

  it('finds a changed byte: in a chunk while opening, in an image record when a frame is read', async () => {
    const bytes = await buildRecording({ frames: 4, chunkSize: 1, pointCloudBytes: 1000 });
    // A byte of a point cloud: no message the preview decodes, only the chunk's CRC covers it.
    const cloud = bytes.indexOf(0x5a, bytes.length / 2);
    const damaged = bytes.slice();
    damaged[cloud] ^= 1;
    await expect(RecordingReader.open(blobReadable(new Blob([damaged as Uint8Array<ArrayBuffer>])))).rejects.toThrow(
      /^Incorrect chunk CRC/,
    );

    const { readable } = countingReadable(bytes);
    const recording = await RecordingReader.open(readable);
    await recording.readFrame(2);
    // The file changes under the open recording: a byte of the left JPEG of frame set 102.
    const record = (await recording.readFrame(2)).images[1].bytes;
    const at = bytes.findIndex(
      (_, i) => i > cloud - 2000 && bytes.subarray(i, i + record.length).every((b, k) => b === record[k]),
    );
    bytes[at + 5] ^= 0x40;
    await expect(recording.readFrame(2)).rejects.toThrow(/^Incorrect message CRC/);
    await expect(recording.readFrame(1)).resolves.toMatchObject({ id: '101' });
  });

  describe('indexing with helper workers', () => {
    /** A helper running the real scan in this thread; answers its runs last first, or fails to start. */
    class FakeHelper {
      onmessage: ((event: MessageEvent) => void) | null = null;
      onerror: ((event: { preventDefault(): void }) => void) | null = null;
      terminated = false;
      private setup: { file: Blob; channels: Set<number>; keepData: Set<number> } | null = null;
      constructor(private readonly broken: boolean) {}
      postMessage(message: ScanRequest) {
        if (this.broken) {
          queueMicrotask(() => this.onerror?.({ preventDefault() {} }));
          return;
        }
        if (message.type === 'setup') {
          this.setup = { file: message.file, channels: new Set(message.channels), keepData: new Set(message.keepData) };
          return;
        }
        const { file, channels, keepData } = this.setup!;
        const replies: ScanReply[] = [];
        setTimeout(() => {
          void scanRuns(file, message.runs, channels, keepData, '', (reply) => replies.push(reply)).then(() => {
            for (const reply of replies.reverse()) this.onmessage?.({ data: reply } as MessageEvent);
          });
        });
      }
      terminate() {
        this.terminated = true;
      }
    }

    /** A file that counts the streams read from it and its slices (Node's blobs stream; jsdom's do not). */
    function countingFile(bytes: Uint8Array) {
      const streams = { count: 0 };
      const wrap = (blob: Blob): Blob =>
        new Proxy(blob, {
          get(target, key) {
            if (key === 'slice') return (...args: number[]) => wrap(target.slice(...args));
            if (key === 'stream')
              return () => {
                streams.count += 1;
                return target.stream();
              };
            const value = Reflect.get(target, key, target);
            return typeof value === 'function' ? value.bind(target) : value;
          },
        });
      return { streams, file: wrap(new NodeBlob([bytes as Uint8Array<ArrayBuffer>]) as unknown as Blob) };
    }

    it("reads each helper's share of the chunks through one stream", async () => {
      const bytes = await buildRecording({ frames: 24, ...withPointClouds });
      const { streams, file } = countingFile(bytes);
      const scanner = workerPoolScanner(
        file,
        blobReadable(file),
        3,
        () => new FakeHelper(false) as unknown as Worker,
        400_000,
      );
      const recording = await RecordingReader.open(
        blobReadable(new Blob([bytes as Uint8Array<ArrayBuffer>])),
        undefined,
        scanner,
      );
      expect(recording.frames()).toHaveLength(24);
      // Runs of one or two chunks: a stream per run would be a dozen.
      expect(streams.count).toBe(3);
    });

    it.each([
      ['answer out of order', [false, false]],
      ['fail to start', [true, true]],
      ['partly fail to start', [false, true, false]],
    ])('gives the same frame sets when helpers %s', async (_, broken) => {
      const bytes = await buildRecording({ frames: 9, chunkSize: 1, pointCloudBytes: 100 });
      const file = new Blob([bytes as Uint8Array<ArrayBuffer>]);
      const helpers: FakeHelper[] = [];
      const counts: number[] = [];
      const recording = await RecordingReader.open(
        blobReadable(file),
        (count) => counts.push(count),
        workerPoolScanner(
          file,
          blobReadable(file),
          broken.length,
          () => {
            const helper = new FakeHelper(broken[helpers.length]);
            helpers.push(helper);
            return helper as unknown as Worker;
            // Runs of two or three chunks, so that every helper gets several.
          },
          1000,
        ),
      );
      expect(recording.frames().map((frame) => frame.id)).toEqual([
        '100',
        '101',
        '102',
        '103',
        '104',
        '105',
        '106',
        '107',
        '108',
      ]);
      expect((await recording.readFrame(8)).images).toHaveLength(3);
      expect(helpers.every((helper) => helper.terminated)).toBe(true);
    });
  });

  it.each([
    [
      'adjacent pieces',
      [
        [0, 10],
        [10, 5],
        [15, 1],
      ],
    ],
    [
      'gaps, one longer than the skip buffer',
      [
        [3, 4],
        [20, 100],
        [70_000, 30],
        [199_990, 10],
      ],
    ],
    ['one piece', [[1000, 5000]]],
  ])('reads %s of a file through one stream', async (_, pieces) => {
    const bytes = Uint8Array.from({ length: 200_000 }, (_, i) => (i * 31) & 0xff);
    const got: [number, number[]][] = [];
    await readBlobPieces(
      new Blob([bytes]),
      pieces.map(([offset, length]) => ({ offset, length })),
      (index, piece) => got.push([index, [...piece]]),
    );
    expect(got).toEqual(pieces.map(([offset, length], index) => [index, [...bytes.subarray(offset, offset + length)]]));
  });
});
