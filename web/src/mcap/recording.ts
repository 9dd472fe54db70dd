// Reading a recording for the preview page: the summary through @mcap/core's indexed reader, protobuf
// decoders built from the file's own descriptor sets, one pass over the chunks the summary indexes (each
// chunk read once and its CRC checked) that groups the frame sets with their images by publish time and
// notes where each image record lies, and one frame set's image records read back alone, each checked
// against the CRC taken during that pass. Every structural fault ends the open with one fixed text.
import { McapIndexedReader } from '@mcap/core';
import type { IReadable } from '@mcap/core';
import { messagePayload, scanChunk, type ChunkJob, type ScannedMessage } from './chunkScan';
import Long from 'long';
import * as protobuf from 'protobufjs/light';
import 'protobufjs/ext/descriptor';
import { z } from 'zod';

// Where the bundler drops protobufjs's own lookup of "long", 64-bit fields would lose precision as numbers.
protobuf.util.Long = Long as unknown as protobuf.Constructor<protobuf.Long>;
protobuf.configure();

export const topics = {
  depth: '/velnor/depth/image_raw',
  left: '/velnor/left_ir/image_compressed',
  right: '/velnor/right_ir/image_compressed',
  frameSets: '/velnor/frame_sets',
} as const;

const streamTopics: Record<number, string> = { 1: topics.depth, 2: topics.left, 3: topics.right };
const expectedSchema: Record<string, string> = {
  [topics.depth]: 'foxglove.RawImage',
  [topics.left]: 'foxglove.CompressedImage',
  [topics.right]: 'foxglove.CompressedImage',
  [topics.frameSets]: 'velnor.stereo.v1.FrameSet',
};
const topicStream: Record<string, number> = { [topics.depth]: 1, [topics.left]: 2, [topics.right]: 3 };

const maximumImageBytes = 64 * 1024 * 1024;
const progressEvery = 200;

export interface FrameListEntry {
  id: string;
  deviceTimestampUs: string;
}

export interface FrameImage {
  stream: number;
  width: number;
  height: number;
  step: number;
  bytes: Uint8Array;
}

export interface FrameAnswer {
  id: string;
  deviceTimestampUs: string;
  images: FrameImage[];
}

interface FrameGroup {
  id: string;
  deviceTimestampUs: string;
  publishTime: bigint;
  streams: number[];
  firstLogTime: bigint;
  lastLogTime: bigint;
  /** The image records of the frame set, by stream. */
  images: Map<number, ScannedMessage>;
}

/**
 * Scans the chunks of `jobs` and answers their messages chunk by chunk in the order of `jobs`, stopping at
 * the first failure in that order.
 */
export type ChunkScanner = (
  jobs: ChunkJob[],
  channels: ReadonlySet<number>,
  keepData: ReadonlySet<number>,
  library: string,
) => AsyncIterable<ScannedMessage[]>;

// Chunk reads kept in flight while one is scanned: the file reaches the page a piece at a time, so reads
// overlap each other and the CRC; four recorder chunks are about 15 MB.
const readsAhead = 4;

/** Scans in this thread, reading a few chunks ahead through `readable`. */
export function readableScanner(readable: IReadable): ChunkScanner {
  return async function* (jobs, channels, keepData, library) {
    const pending: Promise<Uint8Array>[] = [];
    let next = 0;
    for (const job of jobs) {
      while (next < jobs.length && pending.length < readsAhead) {
        const read = readable.read(BigInt(jobs[next].offset), BigInt(jobs[next].length));
        // Failures are reported in file order when their turn comes.
        read.catch(() => {});
        pending.push(read);
        next += 1;
      }
      const bytes = await pending.shift()!;
      yield scanChunk(bytes, job, channels, keepData, library);
    }
  };
}

export { blobReadable } from './fileRanges';

const digitsText = z.string().regex(/^\d+$/);
const stream = z.number().int().min(1).max(3);
const FrameSetRecord = z.object({
  frameSetId: digitsText,
  deviceTimestampUs: digitsText,
  complete: z.literal(true),
  members: z
    .array(z.object({ stream, sequence: digitsText, channel: z.string() }))
    .min(1)
    .max(3),
  selectedStreams: z.array(stream).min(1).max(3),
});
type FrameSetRecord = z.infer<typeof FrameSetRecord>;

const RawImageRecord = z.object({
  width: z.number().int().min(1).max(8192),
  height: z.number().int().min(1).max(8192),
  step: z.number().int().min(1),
  encoding: z.literal('16UC1'),
  data: z.instanceof(Uint8Array),
});

const CompressedImageRecord = z.object({
  format: z.enum(['jpeg', 'jpg']),
  data: z.instanceof(Uint8Array),
});

function validate<S extends z.ZodType>(schema: S, value: unknown, what: string): z.infer<S> {
  const parsed = schema.safeParse(value);
  if (parsed.success) return parsed.data;
  const detail = parsed.error.issues
    .map((issue) => (issue.path.length ? `${issue.path.join('.')}: ${issue.message}` : issue.message))
    .join('; ');
  throw new Error(`Invalid ${what}: ${detail}`);
}

const toObjectOptions: protobuf.IConversionOptions = { longs: String, enums: Number, defaults: true, arrays: true };

function decode(type: protobuf.Type, data: Uint8Array): Record<string, unknown> {
  return type.toObject(type.decode(data), toObjectOptions) as Record<string, unknown>;
}

/** Publish time first; frame sets of one publish time by their ids as integers. */
export function compareGroups(a: { publishTime: bigint; id: string }, b: { publishTime: bigint; id: string }): number {
  if (a.publishTime !== b.publishTime) return a.publishTime < b.publishTime ? -1 : 1;
  const x = BigInt(a.id);
  const y = BigInt(b.id);
  return x < y ? -1 : x > y ? 1 : 0;
}

export class RecordingReader {
  private constructor(
    private readonly readable: IReadable,
    private readonly decoders: Map<number, { topic: string; type: protobuf.Type }>,
    private readonly groups: FrameGroup[],
  ) {}

  static async open(
    readable: IReadable,
    onProgress?: (frameSetsRead: number) => void,
    scanner: ChunkScanner = readableScanner(readable),
  ): Promise<RecordingReader> {
    // The summary only: the chunks are read by the pass below, which caches no message index at all.
    const reader = await McapIndexedReader.Initialize({ readable });

    const decoders = new Map<number, { topic: string; type: protobuf.Type }>();
    const typesBySchema = new Map<number, protobuf.Type>();
    const imageChannels = new Set<number>();
    let frameSetChannel: number | null = null;
    for (const channel of [...reader.channelsById.values()].sort((a, b) => a.id - b.id)) {
      const wanted = expectedSchema[channel.topic];
      if (!wanted) continue;
      const schema = reader.schemasById.get(channel.schemaId);
      if (
        channel.messageEncoding !== 'protobuf' ||
        !schema ||
        schema.encoding !== 'protobuf' ||
        schema.name !== wanted ||
        schema.data.byteLength === 0
      ) {
        throw new Error('Unsupported MCAP image schema');
      }
      let type = typesBySchema.get(schema.id);
      if (!type) {
        type = protobuf.Root.fromDescriptor(schema.data).lookupType(schema.name);
        typesBySchema.set(schema.id, type);
      }
      const streamId = topicStream[channel.topic];
      if (streamId !== undefined) {
        if (imageChannels.has(streamId)) throw new Error('Duplicate image channel');
        imageChannels.add(streamId);
      } else {
        if (frameSetChannel !== null) throw new Error('Duplicate FrameSet channel');
        frameSetChannel = channel.id;
      }
      decoders.set(channel.id, { topic: channel.topic, type });
    }
    if (frameSetChannel === null) throw new Error('No device FrameSet metadata; synchronized preview is unavailable');

    // Indexing pass: every frame set with its times, every image filed by publish time and stream.
    const frameSets: { record: FrameSetRecord; publishTime: bigint; logTime: bigint }[] = [];
    const filed = new Map<bigint, Map<number, ScannedMessage>>();
    let read = 0;
    // Chunks in file order, each read whole once: its CRC covers the point clouds stored beside the images.
    const jobs = [...reader.chunkIndexes]
      .sort((a, b) => (a.chunkStartOffset < b.chunkStartOffset ? -1 : a.chunkStartOffset > b.chunkStartOffset ? 1 : 0))
      .map((chunk) => ({ offset: Number(chunk.chunkStartOffset), length: Number(chunk.chunkLength) }));
    const scanned = scanner(jobs, new Set(decoders.keys()), new Set([frameSetChannel]), reader.header.library);
    for await (const messages of scanned) {
      for (const message of messages) {
        const decoder = decoders.get(message.channelId);
        if (!decoder) continue;
        if (message.channelId === frameSetChannel) {
          const record = validate(FrameSetRecord, decode(decoder.type, message.data!), 'FrameSet');
          frameSets.push({ record, publishTime: message.publishTime, logTime: message.logTime });
        } else {
          const streamId = topicStream[decoder.topic];
          let images = filed.get(message.publishTime);
          if (!images) filed.set(message.publishTime, (images = new Map()));
          if (images.has(streamId)) throw new Error('Duplicate image at one device timestamp');
          images.set(streamId, message);
        }
        read += 1;
        if (read % progressEvery === 0) onProgress?.(frameSets.length);
      }
    }

    const seen = new Set<string>();
    const groups: FrameGroup[] = [];
    for (const { record, publishTime, logTime } of frameSets) {
      if (seen.has(record.frameSetId)) throw new Error('Duplicate FrameSet ID');
      seen.add(record.frameSetId);
      const selected = new Set(record.selectedStreams);
      const memberStreams = new Set(record.members.map((member) => member.stream));
      if (
        selected.size !== record.selectedStreams.length ||
        memberStreams.size !== record.members.length ||
        selected.size !== memberStreams.size ||
        [...selected].some((streamId) => !memberStreams.has(streamId))
      ) {
        throw new Error('Invalid FrameSet membership');
      }
      const images = filed.get(publishTime);
      if (!images || images.size !== selected.size) throw new Error('Missing or undeclared FrameSet image');
      for (const member of record.members) {
        if (member.channel !== streamTopics[member.stream] || !images.has(member.stream)) {
          throw new Error('Missing FrameSet member');
        }
      }
      let first = logTime;
      let last = logTime;
      for (const image of images.values()) {
        if (image.logTime < first) first = image.logTime;
        if (image.logTime > last) last = image.logTime;
      }
      filed.delete(publishTime);
      groups.push({
        id: record.frameSetId,
        deviceTimestampUs: record.deviceTimestampUs,
        publishTime,
        streams: [...record.selectedStreams],
        firstLogTime: first,
        lastLogTime: last,
        images,
      });
    }
    if (groups.length === 0 || filed.size > 0)
      throw new Error('No complete frames or images without FrameSet metadata');
    groups.sort(compareGroups);
    return new RecordingReader(readable, decoders, groups);
  }

  frames(): FrameListEntry[] {
    return this.groups.map((group) => ({ id: group.id, deviceTimestampUs: group.deviceTimestampUs }));
  }

  // Frame sets asked for one after the other (playback, stepping) have the next few read ahead: a read of the
  // file takes long to set up, and overlapping them keeps playback at the recording's rate.
  private lastPosition = -1;
  private readonly ahead = new Map<number, Promise<RangeBytes[]>>();

  private readGroup(group: FrameGroup): Promise<RangeBytes[]> {
    // Only the frame set's own image records are read (neighbours in one read), never the rest of the chunk.
    const wanted = [...group.images]
      .filter(([streamId]) => group.streams.includes(streamId))
      .map(([, message]) => message)
      .sort((a, b) => a.offset - b.offset);
    const reads = Promise.all(
      coalesce(wanted).map(async (range) => ({
        range,
        bytes: await this.readable.read(BigInt(range.offset), BigInt(range.end - range.offset)),
      })),
    );
    // A failure is reported by the request that uses the read.
    reads.catch(() => {});
    return reads;
  }

  async readFrame(position: number): Promise<FrameAnswer> {
    const group = Number.isInteger(position) ? this.groups[position] : undefined;
    if (!group) throw new Error('Frame is outside the recording');
    const reads = this.ahead.get(position) ?? this.readGroup(group);
    const sequential = position === this.lastPosition + 1;
    this.lastPosition = position;
    for (const key of this.ahead.keys()) {
      if (!sequential || key <= position || key > position + readAheadFrames) this.ahead.delete(key);
    }
    if (sequential) {
      for (let next = position + 1; next <= position + readAheadFrames && next < this.groups.length; next += 1) {
        if (!this.ahead.has(next)) this.ahead.set(next, this.readGroup(this.groups[next]));
      }
    }
    const images: FrameImage[] = [];
    for (const { range, bytes } of await reads) {
      for (const message of range.messages) {
        const at = message.offset - range.offset;
        const data = messagePayload(bytes.subarray(at, at + message.length), message);
        const decoder = this.decoders.get(message.channelId);
        if (!decoder) continue;
        const streamId = topicStream[decoder.topic];
        if (message.publishTime !== group.publishTime || message.logTime < group.firstLogTime) continue;
        if (message.logTime > group.lastLogTime) continue;
        if (streamId === 1) images.push(depthImage(decode(decoder.type, data)));
        else if (streamId !== undefined) images.push(jpegImage(streamId, decode(decoder.type, data)));
      }
    }
    const streams = new Set(images.map((image) => image.stream));
    if (images.length !== group.streams.length || streams.size !== images.length) {
      throw new Error('Incomplete synchronized frame');
    }
    images.sort((a, b) => a.stream - b.stream);
    return { id: group.id, deviceTimestampUs: group.deviceTimestampUs, images };
  }
}

// Frame sets read ahead of a sequential reader: about 2 MB of a recorder's depth and infrared images.
const readAheadFrames = 3;

interface ReadRange {
  offset: number;
  end: number;
  messages: ScannedMessage[];
}

interface RangeBytes {
  range: ReadRange;
  bytes: Uint8Array;
}

// Records closer than this are read together: one read of a small gap costs less than a second read.
const readGapBytes = 64 * 1024;

/** Message records (sorted by offset) merged into the ranges to read. */
function coalesce(messages: ScannedMessage[]): ReadRange[] {
  const ranges: ReadRange[] = [];
  for (const message of messages) {
    const last = ranges.at(-1);
    if (last && message.offset - last.end <= readGapBytes) {
      last.end = Math.max(last.end, message.offset + message.length);
      last.messages.push(message);
    } else {
      ranges.push({ offset: message.offset, end: message.offset + message.length, messages: [message] });
    }
  }
  return ranges;
}

function depthImage(decoded: Record<string, unknown>): FrameImage {
  const raw = validate(RawImageRecord, decoded, 'RawImage');
  const length = raw.data.byteLength;
  if (
    raw.step < raw.width * 2 ||
    raw.step > raw.width * 2 + 65536 ||
    length !== raw.step * raw.height ||
    length > maximumImageBytes
  ) {
    throw new Error('Invalid depth dimensions or payload length');
  }
  return { stream: 1, width: raw.width, height: raw.height, step: raw.step, bytes: new Uint8Array(raw.data) };
}

function jpegImage(streamId: number, decoded: Record<string, unknown>): FrameImage {
  const image = validate(CompressedImageRecord, decoded, 'CompressedImage');
  const data = image.data;
  if (data.byteLength < 4 || data[0] !== 0xff || data[1] !== 0xd8 || data.byteLength > maximumImageBytes) {
    throw new Error('Invalid JPEG payload');
  }
  return { stream: streamId, width: 0, height: 0, step: 0, bytes: new Uint8Array(data) };
}
