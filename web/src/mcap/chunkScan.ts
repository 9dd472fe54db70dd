// One chunk of a recording as the indexing pass needs it: the chunk record read whole, its CRC checked,
// and for every message of the wanted channels its times and where its record lies in the file, with the
// CRC of that record so that a later read of the record alone can be checked. One pass over the bytes gives
// both checksums. The point clouds share the chunks with the images, so the whole chunk must be read here
// once; afterwards a frame set is read from its own records only.
import { crc32, crc32Combine } from './crc32';
import { readBlobPieces } from './fileRanges';

export interface ChunkJob {
  /** Offset of the chunk record in the file. */
  offset: number;
  /** Length of the chunk record, opcode and length field included. */
  length: number;
}

export interface ScannedMessage {
  channelId: number;
  logTime: bigint;
  publishTime: bigint;
  /** Offset in the file of the message record (its opcode). */
  offset: number;
  /** Length of the whole message record. */
  length: number;
  crc: number;
  /** The message payload, kept only for the channels asked to keep it. */
  data?: Uint8Array;
}

const opcodeMessage = 0x05;
const opcodeChunk = 0x06;
const recordHeader = 9; // opcode and 64-bit content length

function fail(message: string, library: string): never {
  throw new Error(library ? `${message} [library=${library}]` : message);
}

/**
 * Scans the chunk record in `bytes` (read from `job.offset`): checks its CRC and answers the messages of
 * `channels` in file order; the payloads of `keepData` are copied out.
 */
export function scanChunk(
  bytes: Uint8Array,
  job: ChunkJob,
  channels: ReadonlySet<number>,
  keepData: ReadonlySet<number>,
  library = '',
): ScannedMessage[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const where = `in chunk at offset ${job.offset}`;
  if (bytes.byteLength < recordHeader || view.getUint8(0) !== opcodeChunk)
    fail(`Chunk start offset ${job.offset} does not point to chunk record`, library);
  const contentLength = Number(view.getBigUint64(1, true));
  if (recordHeader + contentLength !== bytes.byteLength) fail(`Chunk record length mismatch ${where}`, library);
  let at = recordHeader + 8 + 8; // message start and end time
  const uncompressedSize = Number(view.getBigUint64(at, true));
  const expectedCrc = view.getUint32(at + 8, true);
  at += 12;
  const compressionLength = view.getUint32(at, true);
  at += 4;
  if (at + compressionLength + 8 > bytes.byteLength) fail(`Chunk header exceeds record ${where}`, library);
  const compression = new TextDecoder().decode(bytes.subarray(at, at + compressionLength));
  at += compressionLength;
  const recordsLength = Number(view.getBigUint64(at, true));
  at += 8;
  if (at + recordsLength !== bytes.byteLength) fail(`Chunk records length mismatch ${where}`, library);
  if (compression !== '' && recordsLength > 0) fail(`Unsupported compression ${compression}`, library);
  if (recordsLength !== uncompressedSize) fail(`Chunk uncompressed size mismatch ${where}`, library);

  const found: ScannedMessage[] = [];
  const end = at + recordsLength;
  let chunkCrc = 0;
  while (at < end) {
    if (at + recordHeader > end) fail(`Truncated record ${where}`, library);
    const opcode = view.getUint8(at);
    const length = recordHeader + Number(view.getBigUint64(at + 1, true));
    if (!Number.isSafeInteger(length) || at + length > end) fail(`Record exceeds chunk ${where}`, library);
    const record = bytes.subarray(at, at + length);
    const recordCrc = crc32(record);
    chunkCrc = crc32Combine(chunkCrc, recordCrc, length);
    if (opcode === opcodeMessage) {
      if (length < recordHeader + 22) fail(`Message record too short ${where}`, library);
      const channelId = view.getUint16(at + recordHeader, true);
      if (channels.has(channelId)) {
        found.push({
          channelId,
          logTime: view.getBigUint64(at + recordHeader + 6, true),
          publishTime: view.getBigUint64(at + recordHeader + 14, true),
          offset: job.offset + at,
          length,
          crc: recordCrc,
          data: keepData.has(channelId) ? record.slice(recordHeader + 22) : undefined,
        });
      }
    }
    at += length;
  }
  if (expectedCrc !== 0 && chunkCrc !== expectedCrc)
    fail(`Incorrect chunk CRC ${chunkCrc} (expected ${expectedCrc})`, library);
  return found;
}

/** The payload of one message record read back alone, checked against the CRC taken while indexing. */
export function messagePayload(record: Uint8Array, expected: ScannedMessage): Uint8Array {
  const actual = crc32(record);
  if (actual !== expected.crc || record.byteLength !== expected.length || record[0] !== opcodeMessage) {
    throw new Error(`Incorrect message CRC ${actual} (expected ${expected.crc}) at offset ${expected.offset}`);
  }
  return record.subarray(recordHeader + 22);
}

/** Neighbouring chunks whose messages are answered together. */
export interface ScanRun {
  sequence: number;
  jobs: ChunkJob[];
}

export type ScanReply =
  | { type: 'scanned'; sequence: number; messages: ScannedMessage[] }
  | { type: 'failed'; sequence: number; message: string };

/**
 * Reads `runs` (sorted, not overlapping) of `file` through one stream and scans each chunk as it arrives;
 * answers one reply per run as its last chunk is scanned. A failure answers for the run it happened in, and
 * nothing after it.
 */
export async function scanRuns(
  file: Blob,
  runs: ScanRun[],
  channels: ReadonlySet<number>,
  keepData: ReadonlySet<number>,
  library: string,
  post: (reply: ScanReply) => void,
): Promise<void> {
  const pieces = runs.flatMap((run, index) =>
    run.jobs.map((job, at) => ({
      offset: job.offset,
      length: job.length,
      run: index,
      last: at === run.jobs.length - 1,
    })),
  );
  let current = 0;
  let messages: ScannedMessage[] = [];
  try {
    await readBlobPieces(file, pieces, (index, bytes) => {
      const piece = pieces[index];
      for (const message of scanChunk(bytes, piece, channels, keepData, library)) messages.push(message);
      if (!piece.last) return;
      post({ type: 'scanned', sequence: runs[piece.run].sequence, messages });
      messages = [];
      current = piece.run + 1;
    });
  } catch (failure) {
    if (current >= runs.length) return;
    post({
      type: 'failed',
      sequence: runs[current].sequence,
      message: failure instanceof Error ? failure.message : String(failure),
    });
  }
}
