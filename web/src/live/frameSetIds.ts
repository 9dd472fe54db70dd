// Frame-set ids travel as decimal texts of unsigned 64-bit numbers, too large for a JavaScript number.

/** Frame-set ids compare as unsigned integers; texts that do not parse compare as texts. */
export function compareIds(a: string, b: string): number {
  if (/^[0-9]+$/.test(a) && /^[0-9]+$/.test(b)) {
    const x = BigInt(a);
    const y = BigInt(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}
