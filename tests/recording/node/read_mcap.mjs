// Reads one MCAP file with @mcap/core, the reader the recording preview page uses, and reports what
// it found as JSON on standard output; the messages go to a binary side file for protobuf decoding.
// Usage: node read_mcap.mjs <file.mcap> <messages.bin> [--allow-unindexed]
// With --allow-unindexed a file that the indexed reader refuses (no summary, or no footer at all, as a
// recording cut short by a full disk may end) is read by the streaming reader alone, in file order.
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { crc32 } from "@foxglove/crc";
import { open, readFile, writeFile } from "node:fs/promises";
import { createHash } from "node:crypto";

const [path, messagesPath, mode] = process.argv.slice(2);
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
let reader;
let indexError;
try {
  reader = await McapIndexedReader.Initialize({ readable });
} catch (error) {
  if (mode !== "--allow-unindexed") throw error;
  indexError = String(error.message ?? error);
}
if (reader) await readIndexed(reader);
else await readStreamOnly(indexError);

async function readIndexed(reader) {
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
      indexed: true,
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
}

// The whole report from one streaming pass with CRC checks: the records up to the first one that is
// not whole, their schemas, channels and messages in file order.
async function readStreamOnly(indexError) {
  const stream = new McapStreamReader({ validateCrcs: true });
  stream.append(bytes);
  const schemas = new Map();
  const channels = new Map();
  const perChannel = {};
  const order = [];
  const out = [];
  const attachments = [];
  let header;
  let streamError;
  try {
    for (let record; (record = stream.nextRecord()); ) {
      if (order.length === 0 || order[order.length - 1] !== record.type || record.type !== "Message") order.push(record.type);
      if (record.type === "Header") header = record;
      if (record.type === "Schema") schemas.set(record.id, record);
      if (record.type === "Channel") channels.set(record.id, record);
      if (record.type === "Attachment")
        attachments.push({ name: record.name, mediaType: record.mediaType, size: record.data.length });
      if (record.type !== "Message") continue;
      const topic = channels.get(record.channelId).topic;
      (perChannel[topic] ??= { count: 0, sequences: [] }).count++;
      perChannel[topic].sequences.push(record.sequence);
      const head = Buffer.alloc(26);
      head.writeUInt16LE(record.channelId, 0);
      head.writeUInt32LE(record.sequence, 2);
      head.writeBigUInt64LE(record.logTime, 6);
      head.writeBigUInt64LE(record.publishTime, 14);
      head.writeUInt32LE(record.data.length, 22);
      out.push(head, Buffer.from(record.data));
    }
  } catch (error) {
    streamError = String(error.message ?? error);
  }
  await writeFile(messagesPath, Buffer.concat(out));
  console.log(
    JSON.stringify({
      indexed: false,
      indexError,
      streamError,
      magicOk,
      streamDone: stream.done(),
      streamMessages: out.length / 2,
      order,
      header,
      schemas: [...schemas.values()].map((s) => ({
        id: s.id,
        name: s.name,
        encoding: s.encoding,
        data: Buffer.from(s.data).toString("base64"),
      })),
      channels: [...channels.values()]
        .sort((a, b) => a.id - b.id)
        .map((c) => ({ id: c.id, topic: c.topic, schemaId: c.schemaId, messageEncoding: c.messageEncoding, metadata: c.metadata.size })),
      attachments,
      perChannel,
    }),
  );
}
