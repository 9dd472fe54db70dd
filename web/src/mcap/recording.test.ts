// The preview page's reader against recordings written by @mcap/core with the program's own schemas:
// a sound recording groups, orders and reads back; each structural fault ends with its own text.
import { TempBuffer } from '@mcap/core';
import { describe, expect, it } from 'vitest';
import { buildRecording, type RecordingOptions } from '../../e2e/mcapFixtures.mjs';
import { blobReadable, compareGroups, RecordingReader } from './recording';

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
});
