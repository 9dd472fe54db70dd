// Reading a recording for the preview page: an indexed MCAP reader over byte ranges of the file, protobuf
// decoders built from the file's own descriptor sets, the frame sets grouped with their images by publish
// time, and one frame set's images read back through the indexes. Every structural fault ends the open
// with one fixed text.
import { McapIndexedReader } from '@mcap/core';
import type { IReadable } from '@mcap/core';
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

export const messageIndexCacheBytes = 8 * 1024 * 1024;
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
}

/** The file as the reader sees it: byte ranges read on demand, nothing outside the file. */
export function blobReadable(blob: Blob): IReadable {
  const size = BigInt(blob.size);
  return {
    size: async () => size,
    read: async (offset: bigint, length: bigint) => {
      if (offset < 0n || length < 0n || offset + length > size) throw new Error('Invalid file offset');
      return new Uint8Array(await blob.slice(Number(offset), Number(offset + length)).arrayBuffer());
    },
  };
}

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
    private readonly reader: McapIndexedReader,
    private readonly decoders: Map<number, { topic: string; type: protobuf.Type }>,
    private readonly groups: FrameGroup[],
  ) {}

  static async open(readable: IReadable, onProgress?: (frameSetsRead: number) => void): Promise<RecordingReader> {
    // No decompressors: a recording with compressed chunks fails with the reader's own text.
    const reader = await McapIndexedReader.Initialize({ readable, messageIndexCacheSizeBytes: messageIndexCacheBytes });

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
    const filed = new Map<bigint, Map<number, bigint>>();
    let read = 0;
    for await (const message of reader.readMessages({ topics: Object.values(topics), validateCrcs: true })) {
      const decoder = decoders.get(message.channelId);
      if (decoder) {
        if (message.channelId === frameSetChannel) {
          const record = validate(FrameSetRecord, decode(decoder.type, message.data), 'FrameSet');
          frameSets.push({ record, publishTime: message.publishTime, logTime: message.logTime });
        } else {
          const streamId = topicStream[decoder.topic];
          let images = filed.get(message.publishTime);
          if (!images) filed.set(message.publishTime, (images = new Map()));
          if (images.has(streamId)) throw new Error('Duplicate image at one device timestamp');
          images.set(streamId, message.logTime);
        }
      }
      read += 1;
      if (read % progressEvery === 0) onProgress?.(frameSets.length);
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
      for (const imageLogTime of images.values()) {
        if (imageLogTime < first) first = imageLogTime;
        if (imageLogTime > last) last = imageLogTime;
      }
      filed.delete(publishTime);
      groups.push({
        id: record.frameSetId,
        deviceTimestampUs: record.deviceTimestampUs,
        publishTime,
        streams: [...record.selectedStreams],
        firstLogTime: first,
        lastLogTime: last,
      });
    }
    if (groups.length === 0 || filed.size > 0)
      throw new Error('No complete frames or images without FrameSet metadata');
    groups.sort(compareGroups);
    return new RecordingReader(reader, decoders, groups);
  }

  frames(): FrameListEntry[] {
    return this.groups.map((group) => ({ id: group.id, deviceTimestampUs: group.deviceTimestampUs }));
  }

  async readFrame(position: number): Promise<FrameAnswer> {
    const group = Number.isInteger(position) ? this.groups[position] : undefined;
    if (!group) throw new Error('Frame is outside the recording');
    const images: FrameImage[] = [];
    for await (const message of this.reader.readMessages({
      topics: group.streams.map((streamId) => streamTopics[streamId]),
      startTime: group.firstLogTime,
      endTime: group.lastLogTime,
      validateCrcs: true,
    })) {
      if (message.publishTime !== group.publishTime) continue;
      const decoder = this.decoders.get(message.channelId);
      if (!decoder) continue;
      const streamId = topicStream[decoder.topic];
      if (streamId === 1) images.push(depthImage(decode(decoder.type, message.data)));
      else if (streamId !== undefined) images.push(jpegImage(streamId, decode(decoder.type, message.data)));
    }
    const streams = new Set(images.map((image) => image.stream));
    if (images.length !== group.streams.length || streams.size !== images.length) {
      throw new Error('Incomplete synchronized frame');
    }
    images.sort((a, b) => a.stream - b.stream);
    return { id: group.id, deviceTimestampUs: group.deviceTimestampUs, images };
  }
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
