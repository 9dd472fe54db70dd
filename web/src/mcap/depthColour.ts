// Depth to colour for the preview page: 0 is black, the rest a full hue wheel from red (near, at the
// minimum) through yellow, green and cyan to blue (far, at the maximum and beyond).
export interface DepthRange {
  minimum: number;
  maximum: number;
}

export interface DepthImage {
  width: number;
  height: number;
  step: number;
  bytes: Uint8Array;
}

function channel(n: number, h: number): number {
  const k = (n + h) % 6;
  return Math.round(255 * (1 - Math.max(0, Math.min(k, 4 - k, 1))));
}

/** RGBA of one depth in millimetres. */
export function depthColour(depth: number, range: DepthRange): [number, number, number, number] {
  if (depth === 0) return [0, 0, 0, 255];
  const h = Math.min(1, Math.max(0, (depth - range.minimum) / (range.maximum - range.minimum))) * 4;
  return [channel(5, h), channel(3, h), channel(1, h), 255];
}

// The colours of the range last drawn: playback colours every frame with the same range.
let cached: { minimum: number; maximum: number; table: Uint32Array } | null = null;

/** One colour per possible depth (RGBA in the machine's order), so each pixel is a table look-up. */
function colourTable(range: DepthRange): Uint32Array {
  if (cached && cached.minimum === range.minimum && cached.maximum === range.maximum) return cached.table;
  const table = new Uint32Array(65536);
  const bytes = new Uint8Array(4);
  const word = new Uint32Array(bytes.buffer);
  for (let depth = 0; depth < 65536; depth += 1) {
    const [r, g, b, a] = depthColour(depth, range);
    bytes[0] = r;
    bytes[1] = g;
    bytes[2] = b;
    bytes[3] = a;
    table[depth] = word[0];
  }
  cached = { minimum: range.minimum, maximum: range.maximum, table };
  return table;
}

/** The image's pixels as RGBA rows of width x 4 bytes. */
export function colourDepthImage(image: DepthImage, range: DepthRange): Uint8ClampedArray<ArrayBuffer> {
  if (!(range.maximum > range.minimum)) throw new Error('Maximum depth must exceed minimum depth');
  const table = colourTable(range);
  const out = new Uint8ClampedArray(image.width * image.height * 4);
  const pixels = new Uint32Array(out.buffer);
  const view = new DataView(image.bytes.buffer, image.bytes.byteOffset, image.bytes.byteLength);
  for (let row = 0; row < image.height; row += 1) {
    const source = row * image.step;
    const target = row * image.width;
    for (let column = 0; column < image.width; column += 1) {
      pixels[target + column] = table[view.getUint16(source + column * 2, true)];
    }
  }
  return out;
}
