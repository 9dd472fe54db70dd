// Reader of the rendered-depth payloads: a 16-byte little-endian header with the range the backend used,
// then the pixels, either as RGBA8 ("ORXR") or in the compact form ("ORXI": the picture's colour table,
// byte 7 holding the number of colours less one, then one table index per pixel), which is expanded
// here to RGBA8. Width and height are not in them; they come with the frame's descriptor.

/**
 * Pixels written as RGBA8 into a buffer the caller keeps: the compact form is expanded straight into it,
 * without a picture-sized array of its own for every frame (which an engine must zero, and page in, first).
 */
export interface RgbaPicture {
  /** Bytes of the RGBA8 form: four per pixel. */
  readonly byteLength: number;
  /** Writes as many pixels as `target` holds, from the first. */
  writeInto(target: Uint8Array | Uint8ClampedArray): void;
}

export interface DecodedDepthRgba {
  /** The RGBA8 pixels; the compact form is expanded the first time they are read. */
  readonly rgba: Uint8Array;
  readonly picture: RgbaPicture;
  minimumDepthMm: number;
  maximumDepthMm: number;
  autoRange: boolean;
}

function rgbaPicture(pixels: Uint8Array): RgbaPicture {
  return {
    byteLength: pixels.length,
    writeInto: (target) => target.set(pixels.length > target.length ? pixels.subarray(0, target.length) : pixels),
  };
}

/** The compact form as a picture: every pixel's index looked up in the colour table, four bytes at once. */
function indexedPicture(payload: Uint8Array): RgbaPicture {
  const colours = payload[7] + 1;
  const start = 16 + colours * 4;
  if (payload.length < start) throw new Error('invalid depth RGBA frame header');
  // Copied out so the 32-bit views start aligned whatever the payload's offset; words keep the bytes'
  // order, so the lookup writes RGBA as it was read.
  const table = new Uint32Array(256);
  new Uint8Array(table.buffer).set(payload.subarray(16, start));
  const indices = payload.subarray(start);
  return {
    byteLength: indices.length * 4,
    writeInto(target) {
      const count = Math.min(indices.length, target.length >> 2);
      if (target.byteOffset % 4 === 0) {
        const words = new Uint32Array(target.buffer, target.byteOffset, count);
        for (let i = 0; i < count; i += 1) words[i] = table[indices[i]];
        return;
      }
      const bytes = new Uint8Array(table.buffer);
      for (let i = 0; i < count; i += 1) {
        const from = indices[i] * 4;
        for (let b = 0; b < 4; b += 1) target[i * 4 + b] = bytes[from + b];
      }
    },
  };
}

export function decodeDepthRgba(payload: Uint8Array): DecodedDepthRgba {
  const magic = payload.length >= 16 ? String.fromCharCode(payload[0], payload[1], payload[2], payload[3]) : '';
  if (magic !== 'ORXR' && magic !== 'ORXI') throw new Error('invalid depth RGBA frame header');
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const version = view.getUint16(4, true);
  if (version !== 1) throw new Error(`unsupported depth RGBA header version ${version}`);
  const picture = magic === 'ORXI' ? indexedPicture(payload) : rgbaPicture(payload.subarray(16));
  let rgba: Uint8Array | null = magic === 'ORXR' ? payload.subarray(16) : null;
  return {
    get rgba() {
      if (!rgba) {
        rgba = new Uint8Array(picture.byteLength);
        picture.writeInto(rgba);
      }
      return rgba;
    },
    picture,
    minimumDepthMm: view.getUint32(8, true),
    maximumDepthMm: view.getUint32(12, true),
    autoRange: (payload[6] & 1) === 1,
  };
}
