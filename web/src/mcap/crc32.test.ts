// The worker's CRC-32 against a bit-by-bit reference, at every alignment and length the word loop treats
// differently, and the combination of two checksums that lets one pass give a chunk's and its messages'.
import { describe, expect, it } from 'vitest';
import { crc32, crc32Combine, crc32Update } from './crc32';

function reference(data: Uint8Array): number {
  let c = 0xffffffff;
  for (const byte of data) {
    c ^= byte;
    for (let bit = 0; bit < 8; bit += 1) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

const bytes = Uint8Array.from({ length: 300 }, (_, i) => (i * 151 + 7) & 0xff);

describe('CRC-32', () => {
  it.each([
    ['', 0],
    ['a', 0xe8b7be43],
    ['123456789', 0xcbf43926],
    ['The quick brown fox jumps over the lazy dog', 0x414fa339],
  ])('of %j', (text, expected) => {
    expect(crc32(new TextEncoder().encode(text))).toBe(expected);
  });

  it('matches the bit-by-bit reference at every start alignment and length around the 16-byte steps', () => {
    for (const start of [0, 1, 2, 3, 5]) {
      for (const length of [0, 1, 3, 4, 15, 16, 17, 31, 32, 33, 64, 250]) {
        const data = bytes.subarray(start, start + length);
        expect(crc32(data), `start ${start} length ${length}`).toBe(reference(data));
      }
    }
  });

  it('continues a running checksum across pieces', () => {
    expect(crc32Update(crc32Update(0, bytes.subarray(0, 77)), bytes.subarray(77))).toBe(reference(bytes));
  });

  it.each([0, 1, 9, 16, 150, 299, 300])('combines the checksums of the pieces split at %d', (split) => {
    const a = bytes.subarray(0, split);
    const b = bytes.subarray(split);
    expect(crc32Combine(crc32(a), crc32(b), b.byteLength)).toBe(reference(bytes));
  });
});
