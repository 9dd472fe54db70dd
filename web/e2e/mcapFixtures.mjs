// Recordings built for the preview page's tests: the program's own schemas (compiled by protoc from the
// program's .proto files) and MCAP written by @mcap/core, laid out as the program lays out a recording,
// with one fault at a time put in on request.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { McapWriter, TempBuffer } from '@mcap/core';
import protobuf from 'protobufjs';
import 'protobufjs/ext/descriptor.js';

const protoDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src', 'recording', 'proto');
const protoFiles = [
  'foxglove/image.proto',
  'foxglove/geometry.proto',
  'velnor/stereo/v1/common.proto',
  'velnor/stereo/v1/recording.proto',
];

let cachedSet;
/** The descriptor set the program embeds in every schema record. */
export function descriptorSet() {
  if (!cachedSet) {
    const work = mkdtempSync(join(tmpdir(), 'orx-descriptor-'));
    const out = join(work, 'set.pb');
    try {
      execFileSync('protoc', [
        `--proto_path=${protoDir}`,
        '--include_imports',
        '--include_source_info',
        `--descriptor_set_out=${out}`,
        ...protoFiles,
      ]);
      cachedSet = new Uint8Array(readFileSync(out));
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  }
  return cachedSet;
}

export const topics = {
  1: '/velnor/depth/image_raw',
  2: '/velnor/left_ir/image_compressed',
  3: '/velnor/right_ir/image_compressed',
  frameSets: '/velnor/frame_sets',
};

const jpegStub = Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1, 0xff, 0xd9]);

/**
 * Builds a recording of `frames` frame sets (depth 4 x 2, two JPEG stubs) and answers its bytes.
 * Options put in one fault each: see the tests' table.
 */
export async function buildRecording(options = {}) {
  const frames = options.frames ?? 3;
  const set = descriptorSet();
  const root = protobuf.Root.fromDescriptor(set);
  const types = {
    raw: root.lookupType('foxglove.RawImage'),
    compressed: root.lookupType('foxglove.CompressedImage'),
    frameSet: root.lookupType('velnor.stereo.v1.FrameSet'),
  };
  const buffer = new TempBuffer();
  const writer = new McapWriter({
    writable: buffer,
    useChunks: true,
    chunkSize: options.chunkSize ?? 786432,
    compressChunk: options.compressed ? (data) => ({ compression: 'zstd', compressedData: data }) : undefined,
  });
  await writer.start({ profile: 'velnor.stereo.v2', library: 'orx-test' });
  const schema = async (name, overrides = {}) =>
    writer.registerSchema({ name, encoding: overrides.encoding ?? 'protobuf', data: overrides.data ?? set });
  const channel = async (topic, schemaId) =>
    writer.registerChannel({
      topic,
      schemaId,
      messageEncoding: options.messageEncoding ?? 'protobuf',
      metadata: new Map(),
    });

  const rawSchema = await schema(options.depthSchemaName ?? 'foxglove.RawImage', options.depthSchema);
  const compressedSchema = await schema('foxglove.CompressedImage');
  const frameSetSchema = await schema('velnor.stereo.v1.FrameSet');
  const channels = {
    1: await channel(topics[1], rawSchema),
    2: await channel(topics[2], compressedSchema),
    3: await channel(topics[3], compressedSchema),
  };
  if (options.duplicateImageChannel) await channel(topics[2], compressedSchema);
  const frameSetChannel = options.omitFrameSetChannel ? null : await channel(topics.frameSets, frameSetSchema);
  if (options.duplicateFrameSetChannel) await channel(topics.frameSets, frameSetSchema);
  const otherChannel = await channel('/velnor/session', await schema('velnor.stereo.v1.SessionEvent'));
  // The recorder stores each frame set's point cloud beside its images, in the same chunks.
  const pointsChannel = options.pointCloudBytes
    ? await channel('/velnor/depth/points', await schema('foxglove.PointCloud'))
    : null;

  const sequences = new Map();
  const add = async (channelId, logTime, publishTime, data) => {
    const sequence = sequences.get(channelId) ?? 0;
    sequences.set(channelId, sequence + 1);
    await writer.addMessage({ channelId, sequence, logTime, publishTime, data });
  };
  await add(otherChannel, 1n, 1n, new Uint8Array());

  const startUs = options.startUs ?? 1_000_000n;
  const periodUs = options.periodUs ?? 66_667n;
  const epochNs = 1_700_000_000_000_000_000n;
  for (let i = 0; i < frames; i += 1) {
    const deviceUs = startUs + BigInt(i) * periodUs;
    const publishTime = options.publishTimeOf?.(i) ?? epochNs + (deviceUs - startUs) * 1000n;
    const logTime = epochNs + BigInt(i) * 70_000_000n + 5_000_000n;
    const stamp = { seconds: Number(publishTime / 1_000_000_000n), nanos: Number(publishTime % 1_000_000_000n) };
    const depth = options.depthOf?.(i) ?? {
      width: 4,
      height: 2,
      step: 8,
      data: Uint8Array.from({ length: 16 }, (_, k) => (k % 2 ? 0x03 : 0x20 * k)),
    };
    const images = {
      1: types.raw
        .encode({
          timestamp: stamp,
          width: depth.width,
          height: depth.height,
          encoding: depth.encoding ?? '16UC1',
          step: depth.step,
          data: depth.data,
          frameId: 'velnor_depth',
        })
        .finish(),
      2: types.compressed
        .encode({
          timestamp: stamp,
          data: options.jpegOf?.(i, 2) ?? jpegStub,
          format: 'jpeg',
          frameId: 'velnor_left_ir',
        })
        .finish(),
      3: types.compressed
        .encode({
          timestamp: stamp,
          data: options.jpegOf?.(i, 3) ?? jpegStub,
          format: 'jpeg',
          frameId: 'velnor_right_ir',
        })
        .finish(),
    };
    for (const streamId of [1, 2, 3]) {
      if (options.dropImage?.(i, streamId)) continue;
      await add(channels[streamId], logTime + BigInt(streamId), publishTime, images[streamId]);
      if (options.repeatImage?.(i, streamId))
        await add(channels[streamId], logTime + 9n, publishTime, images[streamId]);
    }
    if (pointsChannel !== null)
      await add(pointsChannel, logTime + 4n, publishTime, new Uint8Array(options.pointCloudBytes).fill(0x5a));
    if (options.strayImage?.(i)) await add(channels[2], logTime + 7n, publishTime + 33n, images[2]);
    let record = {
      frameSetId: String(options.frameSetIdOf?.(i) ?? 100 + i),
      deviceTimestampUs: String(deviceUs),
      members: [1, 2, 3].map((streamId) => ({ stream: streamId, sequence: String(i), channel: topics[streamId] })),
      selectedStreams: [1, 2, 3],
      complete: true,
    };
    if (options.frameSetOf) record = options.frameSetOf(i, record);
    if (frameSetChannel !== null)
      await add(
        frameSetChannel,
        logTime + 4n,
        publishTime,
        types.frameSet.encode(types.frameSet.fromObject(record)).finish(),
      );
  }
  await writer.end();
  return buffer.get();
}
