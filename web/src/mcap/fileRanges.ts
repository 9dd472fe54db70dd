// Byte ranges of the chosen file. A browser hands a local file to a page through its own process, a piece at
// a time; for the long reads of indexing, a byte stream read into the caller's buffer moves the file with one
// copy and no buffer per piece, several times faster than `Blob.arrayBuffer`.
import type { IReadable } from '@mcap/core';

export const invalidOffset = 'Invalid file offset';

/**
 * Reads `length` bytes from `offset` of `blob`. Whole, not through a byte stream: under load a stream of a
 * small slice now and then never delivered its bytes, and playback waited for them forever.
 */
export async function readBlobRange(blob: Blob, offset: number, length: number): Promise<Uint8Array> {
  if (!Number.isSafeInteger(offset) || !Number.isSafeInteger(length) || offset < 0 || length < 0)
    throw new Error(invalidOffset);
  if (offset + length > blob.size) throw new Error(invalidOffset);
  if (length === 0) return new Uint8Array(0);
  const bytes = new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer());
  if (bytes.byteLength !== length) throw new Error(invalidOffset);
  return bytes;
}

/**
 * Reads `pieces` (sorted, not overlapping) of `blob` through one stream from the first piece's start to the
 * last one's end, handing each piece over as soon as it is complete (its bytes are valid only during the
 * call: the next piece reuses the buffer); the bytes between pieces are skipped.
 * One long stream moves a file many times faster than a read per piece, each of which the browser sets up
 * anew.
 */
export async function readBlobPieces(
  blob: Blob,
  pieces: { offset: number; length: number }[],
  onPiece: (index: number, bytes: Uint8Array) => void,
): Promise<void> {
  if (pieces.length === 0) return;
  const start = pieces[0].offset;
  const end = pieces.at(-1)!.offset + pieces.at(-1)!.length;
  if (!Number.isSafeInteger(start) || !Number.isSafeInteger(end) || start < 0 || end > blob.size || end < start)
    throw new Error(invalidOffset);
  let reader: ReadableStreamBYOBReader;
  try {
    reader = blob.slice(start, end).stream().getReader({ mode: 'byob' });
  } catch {
    for (const [index, piece] of pieces.entries())
      onPiece(index, await readBlobRange(blob, piece.offset, piece.length));
    return;
  }
  // Fills `length` bytes of `buffer` from the stream; answers the buffer, which the stream hands back.
  const fill = async (buffer: ArrayBuffer, length: number) => {
    let filled = 0;
    while (filled < length) {
      const { done, value } = await reader.read(new Uint8Array(buffer, filled, length - filled));
      if (done || !value) throw new Error(invalidOffset);
      buffer = value.buffer as ArrayBuffer;
      filled += value.byteLength;
    }
    return buffer;
  };
  let scratch = new ArrayBuffer(64 * 1024);
  // One buffer for every piece: a recording is gigabytes of chunks, and a buffer per chunk left the
  // collector far behind.
  let buffer = new ArrayBuffer(0);
  let position = start;
  try {
    for (const [index, piece] of pieces.entries()) {
      if (piece.offset < position) throw new Error(invalidOffset);
      for (let gap = piece.offset - position; gap > 0; gap -= Math.min(gap, scratch.byteLength)) {
        scratch = await fill(scratch, Math.min(gap, scratch.byteLength));
      }
      if (buffer.byteLength < piece.length) buffer = new ArrayBuffer(piece.length);
      buffer = await fill(buffer, piece.length);
      position = piece.offset + piece.length;
      onPiece(index, new Uint8Array(buffer, 0, piece.length));
    }
  } finally {
    await reader.cancel().catch(() => {});
  }
}

/** The file as the reader sees it: byte ranges read on demand, nothing outside the file. */
export function blobReadable(blob: Blob): IReadable {
  const size = BigInt(blob.size);
  return {
    size: async () => size,
    read: async (offset: bigint, length: bigint) => {
      if (offset < 0n || length < 0n || offset + length > size) throw new Error(invalidOffset);
      return readBlobRange(blob, Number(offset), Number(length));
    },
  };
}
