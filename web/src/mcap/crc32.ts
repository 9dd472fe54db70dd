// CRC-32 (the polynomial MCAP uses) fast enough to check a whole recording while it is indexed: sixteen
// bytes per step through sixteen lookup tables, and the combination of two checksums, so that one pass over
// a chunk yields both the chunk's checksum and those of the messages in it.
const polynomial = 0xedb88320;

const tables = (() => {
  const table = new Int32Array(256 * 16);
  for (let i = 0; i < 256; i += 1) {
    let r = i;
    for (let bit = 0; bit < 8; bit += 1) r = r & 1 ? (r >>> 1) ^ polynomial : r >>> 1;
    table[i] = r;
  }
  for (let i = 256; i < table.length; i += 1) {
    const previous = table[i - 256];
    table[i] = table[previous & 0xff] ^ (previous >>> 8);
  }
  return table;
})();

/** Continues a running CRC-32 (start from 0) over `data`. */
export function crc32Update(crc: number, data: Uint8Array): number {
  const t = tables;
  let c = ~crc;
  const length = data.byteLength;
  let i = 0;
  // Byte steps up to a 4-byte boundary so that the bulk reads whole words.
  const head = Math.min(length, (4 - (data.byteOffset & 3)) & 3);
  for (; i < head; i += 1) c = t[(c ^ data[i]) & 0xff] ^ (c >>> 8);
  const bulk = ((length - i) >>> 4) << 2; // whole 16-byte steps, in words
  const words = bulk > 0 ? new Int32Array(data.buffer, data.byteOffset + i, bulk) : new Int32Array(0);
  // Words are read in the machine's order; every browser we serve runs little-endian.
  for (let w = 0; w < bulk; w += 4) {
    const a = words[w] ^ c;
    const b = words[w + 1];
    const d = words[w + 2];
    const e = words[w + 3];
    c =
      t[3840 + (a & 0xff)] ^
      t[3584 + ((a >>> 8) & 0xff)] ^
      t[3328 + ((a >>> 16) & 0xff)] ^
      t[3072 + (a >>> 24)] ^
      t[2816 + (b & 0xff)] ^
      t[2560 + ((b >>> 8) & 0xff)] ^
      t[2304 + ((b >>> 16) & 0xff)] ^
      t[2048 + (b >>> 24)] ^
      t[1792 + (d & 0xff)] ^
      t[1536 + ((d >>> 8) & 0xff)] ^
      t[1280 + ((d >>> 16) & 0xff)] ^
      t[1024 + (d >>> 24)] ^
      t[768 + (e & 0xff)] ^
      t[512 + ((e >>> 8) & 0xff)] ^
      t[256 + ((e >>> 16) & 0xff)] ^
      t[e >>> 24];
  }
  for (i += bulk * 4; i < length; i += 1) c = t[(c ^ data[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

export function crc32(data: Uint8Array): number {
  return crc32Update(0, data);
}

/** a x b modulo the polynomial, both in the reflected bit order of the checksum. */
function multiplyModP(a: number, b: number): number {
  let m = 0x80000000;
  let product = 0;
  for (;;) {
    if (a & m) {
      product ^= b;
      if ((a & (m - 1)) === 0) break;
    }
    m >>>= 1;
    b = b & 1 ? (b >>> 1) ^ polynomial : b >>> 1;
  }
  return product >>> 0;
}

// x^(2^n) modulo the polynomial, for n = 0..31.
const powers = (() => {
  const table = new Uint32Array(32);
  let p = 0x40000000; // x^1
  for (let n = 0; n < 32; n += 1) {
    table[n] = p;
    p = multiplyModP(p, p);
  }
  return table;
})();

/** x^(8 x bytes) modulo the polynomial: the operator that moves a checksum past `bytes` zero bytes. */
function shiftOperator(bytes: number): number {
  let operator = 0x80000000; // x^0
  let k = 3;
  for (let n = bytes; n > 0; n = Math.floor(n / 2), k += 1) {
    if (n % 2) operator = multiplyModP(powers[k & 31], operator);
  }
  return operator;
}

/** The CRC-32 of A followed by B from crc(A), crc(B) and B's length. */
export function crc32Combine(crcA: number, crcB: number, lengthB: number): number {
  return (multiplyModP(shiftOperator(lengthB), crcA) ^ crcB) >>> 0;
}
