// Reads one MCAP file with @mcap/core, the reader the recording preview page uses, and reports what
// it found as JSON on standard output; the messages go to a binary side file for protobuf decoding.
// Usage: node read_mcap.mjs <file.mcap> <messages.bin>
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { crc32 } from "@foxglove/crc";
import { open, readFile, writeFile } from "node:fs/promises";
import { createHash } from "node:crypto";

const [path, messagesPath] = process.argv.slice(2);
const bytes = new Uint8Array(await readFile(path));
const magic = [0x89, 0x4d, 0x43, 0x41, 0x50, 0x30, 0x0d, 0x0a];
const magicOk =
  magic.every((b, i) => bytes[i] === b) && magic.every((b, i) => bytes[bytes.length - 8 + i] === b);

const handle = await open(path, "r");
const readable = {
  size: async () => BigInt((await handle.stat()).size),
  read: async (offset, length) => {
    const buffer = new Uint8Array(Number(length));
    await handle.read(buffer, 0, Number(length), Number(offset));
    return buffer;
  },
};
const reader = await McapIndexedReader.Initialize({ readable });

const dataEnd = Number(reader.dataEndOffset);
const dataSectionCrcOk = reader.dataSectionCrc === undefined || crc32(bytes.subarray(0, dataEnd)) === reader.dataSectionCrc;

const perChannel = {};
const chunks = [];
for (const c of reader.chunkIndexes)
  chunks.push({ compression: c.compression, uncompressedSize: Number(c.uncompressedSize), messageIndexChannels: c.messageIndexOffsets.size });
const out = [];
for await (const m of reader.readMessages({ validateCrcs: true })) {
  const topic = reader.channelsById.get(m.channelId).topic;
  (perChannel[topic] ??= { count: 0, sequences: [] }).count++;
  perChannel[topic].sequences.push(m.sequence);
  const head = Buffer.alloc(26);
  head.writeUInt16LE(m.channelId, 0);
  head.writeUInt32LE(m.sequence, 2);
  head.writeBigUInt64LE(m.logTime, 6);
  head.writeBigUInt64LE(m.publishTime, 14);
  head.writeUInt32LE(m.data.length, 22);
  out.push(head, Buffer.from(m.data));
}
await writeFile(messagesPath, Buffer.concat(out));

const attachments = [];
for await (const a of reader.readAttachments({ validateCrcs: true }))
  attachments.push({
    name: a.name,
    mediaType: a.mediaType,
    logTime: String(a.logTime),
    createTime: String(a.createTime),
    size: a.data.length,
    sha256: createHash("sha256").update(a.data).digest("hex"),
  });

// A second, sequential pass over every record with CRC checks, as a streaming reader sees the file.
const stream = new McapStreamReader({ validateCrcs: true });
stream.append(bytes);
const order = [];
let streamMessages = 0;
for (let record; (record = stream.nextRecord()); ) {
  if (record.type === "Message") streamMessages++;
  if (order.length === 0 || order[order.length - 1] !== record.type || record.type !== "Message") order.push(record.type);
}

const stats = reader.statistics;
console.log(
  JSON.stringify({
    magicOk,
    dataSectionCrcOk,
    streamDone: stream.done(),
    streamMessages,
    order,
    header: reader.header,
    statistics: stats && {
      messageCount: Number(stats.messageCount),
      schemaCount: stats.schemaCount,
      channelCount: stats.channelCount,
      attachmentCount: stats.attachmentCount,
      metadataCount: stats.metadataCount,
      chunkCount: stats.chunkCount,
      channelMessageCounts: Object.fromEntries([...stats.channelMessageCounts].map(([k, v]) => [k, Number(v)])),
    },
    summaryOffsets: [...reader.summaryOffsetsByOpcode.keys()],
    schemas: [...reader.schemasById.values()].map((s) => ({
      id: s.id,
      name: s.name,
      encoding: s.encoding,
      data: Buffer.from(s.data).toString("base64"),
    })),
    channels: [...reader.channelsById.values()]
      .sort((a, b) => a.id - b.id)
      .map((c) => ({ id: c.id, topic: c.topic, schemaId: c.schemaId, messageEncoding: c.messageEncoding, metadata: c.metadata.size })),
    chunks,
    attachments,
    perChannel,
  }),
);
