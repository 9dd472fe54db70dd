// The plain grey form of an infrared picture ("ORXG"), which the program decodes from the camera's JPEG
// when the page asks the frame scheme for encoding=grey: a 16-byte header (magic, version 1 as 16-bit
// little-endian, two zero bytes, width and height as 32-bit little-endian), then a byte a pixel. Expanded
// here to the RGBA a canvas takes, four bytes at a time, into a buffer the pane keeps: a new 1.2 MB picture
// 60 times a second kept the page's collector busy on its busiest thread.

export interface GreyPicture {
  width: number;
  height: number;
  rgba: Uint8ClampedArray<ArrayBuffer>;
}

// The RGBA word of every grey value, written byte by byte so it holds whatever the machine's byte order.
const words = (() => {
  const table = new Uint32Array(256);
  const bytes = new Uint8Array(table.buffer);
  for (let v = 0; v < 256; v += 1) bytes.set([v, v, v, 255], v * 4);
  return table;
})();

/** Whether a frame-scheme reply holds the grey form rather than the JPEG itself. */
export const isGreyReply = (contentType: string | null) =>
  (contentType ?? '').toLowerCase().startsWith('application/octet-stream');

/** A checked grey frame: its size and a byte a pixel, a view of the payload. */
export interface GreyFrame {
  width: number;
  height: number;
  pixels: Uint8Array;
}

export function parseGreyFrame(payload: Uint8Array): GreyFrame {
  const magic = payload.length >= 16 ? String.fromCharCode(payload[0], payload[1], payload[2], payload[3]) : '';
  if (magic !== 'ORXG') throw new Error('invalid grey frame header');
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const version = view.getUint16(4, true);
  if (version !== 1) throw new Error(`unsupported grey frame version ${version}`);
  const width = view.getUint32(8, true);
  const height = view.getUint32(12, true);
  const pixels = payload.subarray(16);
  if (width === 0 || height === 0 || pixels.length !== width * height) {
    throw new Error('grey frame does not match its declared size');
  }
  return { width, height, pixels };
}

/** Writes the frame's opaque RGBA into `rgba`, which holds at least four bytes a pixel from offset 0. */
export function expandGrey(pixels: Uint8Array, rgba: Uint8ClampedArray): void {
  const out = new Uint32Array(rgba.buffer, rgba.byteOffset, pixels.length);
  for (let i = 0; i < pixels.length; i += 1) out[i] = words[pixels[i]];
}

export function greyPicture(payload: Uint8Array): GreyPicture {
  const { width, height, pixels } = parseGreyFrame(payload);
  const rgba = new Uint8ClampedArray(pixels.length * 4);
  expandGrey(pixels, rgba);
  return { width, height, rgba };
}
