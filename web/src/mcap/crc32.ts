// CRC-32 (the polynomial MCAP uses) fast enough to check a whole recording while it is indexed: sixteen
// bytes per step through sixteen lookup tables, and the combination of two checksums, so that one pass over
// a chunk yields both the chunk's checksum and those of the messages in it. Long inputs run the same step in
// a small WebAssembly function, which does it in about 60% of the script's time; where the engine refuses
// WebAssembly (a policy without 'unsafe-eval'), the script's loop does it all.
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
  if (data.byteLength >= wasmFrom) {
    const step = wasmStep();
    if (step) return step(crc, data);
  }
  return scriptUpdate(crc, data);
}

/** The script's own loop: short inputs, and engines without WebAssembly. */
export function scriptUpdate(crc: number, data: Uint8Array): number {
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

// Below this many bytes copying the input into the WebAssembly memory costs more than it saves.
const wasmFrom = 1024;

// The function's memory: the sixteen tables first, then the input, copied in at a 16-byte boundary.
const tablesBytes = 256 * 16 * 4;
const pageBytes = 65536;

/** Unsigned and signed LEB128, as the WebAssembly binary writes its numbers. */
function leb(value: number, signed = false): number[] {
  const out: number[] = [];
  for (;;) {
    const byte = value & 0x7f;
    value = signed ? value >> 7 : value >>> 7;
    const done = signed ? (value === 0 && !(byte & 0x40)) || (value === -1 && byte & 0x40) : value === 0;
    out.push(done ? byte : byte | 0x80);
    if (done) return out;
  }
}

const op = {
  block: 0x02,
  loop: 0x03,
  br: 0x0c,
  brIf: 0x0d,
  end: 0x0b,
  get: 0x20,
  set: 0x21,
  load: 0x28,
  load8: 0x2d,
  const: 0x41,
  geU: 0x4f,
  add: 0x6a,
  and: 0x71,
  xor: 0x73,
  shl: 0x74,
  shrU: 0x76,
  void: 0x40,
  i32: 0x7f,
};

/**
 * The module: `crc(c, p, n)` continues checksum `c` over the `n` bytes at `p` (16-byte aligned), with table
 * `k` at `k * 1024`: the step of `scriptUpdate`, in the same order.
 */
function moduleBytes(): Uint8Array<ArrayBuffer> {
  const [c, p, n, a, b, d, e, end16, end] = [0, 1, 2, 3, 4, 5, 6, 7, 8];
  const i32 = (value: number) => [op.const, ...leb(value, true)];
  const load = (offset: number) => [op.load, 2, ...leb(offset)];
  // Table `table` at byte `shift` of `word`.
  const lookup = (table: number, word: number, shift: number) => [
    op.get,
    word,
    ...(shift ? [...i32(shift), op.shrU] : []),
    ...(shift < 24 ? [...i32(255), op.and] : []),
    ...i32(2),
    op.shl,
    ...load(table * 1024),
  ];
  const words = [a, b, d, e];
  const step: number[] = [];
  for (const [index, word] of words.entries()) {
    step.push(op.get, p, ...load(index * 4));
    if (index === 0) step.push(op.get, c, op.xor);
    step.push(op.set, word);
  }
  for (const [index, word] of words.entries()) {
    for (let byte = 0; byte < 4; byte += 1) {
      step.push(...lookup(15 - index * 4 - byte, word, byte * 8));
      if (index + byte > 0) step.push(op.xor);
    }
  }
  step.push(op.set, c, op.get, p, ...i32(16), op.add, op.set, p);
  const byteStep = [
    ...[op.get, c, op.get, p, op.load8, 0, 0, op.xor, ...i32(255), op.and, ...i32(2), op.shl, ...load(0)],
    ...[op.get, c, ...i32(8), op.shrU, op.xor, op.set, c],
    ...[op.get, p, ...i32(1), op.add, op.set, p],
  ];
  // while (p < limit) body
  const whileBelow = (limit: number, body: number[]) => [
    ...[op.block, op.void, op.loop, op.void, op.get, p, op.get, limit, op.geU, op.brIf, 1],
    ...body,
    ...[op.br, 0, op.end, op.end],
  ];
  const body = [
    ...[1, 6, op.i32], // six locals besides the three parameters
    ...[op.get, c, ...i32(-1), op.xor, op.set, c],
    ...[op.get, p, op.get, n, op.add, op.set, end],
    ...[op.get, p, op.get, n, ...i32(-16), op.and, op.add, op.set, end16],
    ...whileBelow(end16, step),
    ...whileBelow(end, byteStep),
    ...[op.get, c, ...i32(-1), op.xor, op.end],
  ];
  const text = (value: string) => [value.length, ...new TextEncoder().encode(value)];
  const section = (id: number, content: number[]) => [id, ...leb(content.length), ...content];
  return Uint8Array.from([
    ...[0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00],
    ...section(1, [1, 0x60, 3, op.i32, op.i32, op.i32, 1, op.i32]),
    ...section(2, [1, ...text('env'), ...text('memory'), 0x02, 0x00, 1]),
    ...section(3, [1, 0]),
    ...section(7, [1, ...text('crc'), 0x00, 0]),
    ...section(10, [1, ...leb(body.length), ...body]),
  ]);
}

type Step = (crc: number, data: Uint8Array) => number;

/** Whether long inputs run in WebAssembly here. */
export function usesWebAssembly(): boolean {
  return wasmStep() !== null;
}

let step: Step | null | undefined;

function wasmStep(): Step | null {
  if (step !== undefined) return step;
  step = null;
  try {
    const memory = new WebAssembly.Memory({ initial: 1 });
    const instance = new WebAssembly.Instance(new WebAssembly.Module(moduleBytes()), { env: { memory } });
    const run = instance.exports.crc as (c: number, p: number, n: number) => number;
    new Int32Array(memory.buffer, 0, tables.length).set(tables);
    let heap = new Uint8Array(memory.buffer);
    step = (crc, data) => {
      const needed = tablesBytes + data.byteLength;
      if (needed > heap.byteLength) {
        memory.grow(Math.ceil((needed - heap.byteLength) / pageBytes));
        heap = new Uint8Array(memory.buffer);
      }
      heap.set(data, tablesBytes);
      return run(crc, tablesBytes, data.byteLength) >>> 0;
    };
  } catch {
    // No WebAssembly here: the script's loop serves.
  }
  return step;
}
