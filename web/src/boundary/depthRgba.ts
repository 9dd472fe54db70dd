// Reader of the rendered-depth payloads: a 16-byte little-endian header with the range the backend used,
// then the pixels, either as RGBA8 ("ORXR") or in the compact form ("ORXI": the picture's colour table,
// byte 7 holding the number of colours less one, then one table index per pixel), which is expanded
// here to RGBA8. Width and height are not in them; they come with the frame's descriptor.
export interface DecodedDepthRgba {
  rgba: Uint8Array;
  minimumDepthMm: number;
  maximumDepthMm: number;
  autoRange: boolean;
}

/** RGBA8 pixels of the compact form: every pixel's index looked up in the colour table, four bytes at once. */
function expandIndexed(payload: Uint8Array): Uint8Array {
  const colours = payload[7] + 1;
  const start = 16 + colours * 4;
  if (payload.length < start) throw new Error('invalid depth RGBA frame header');
  // Copied out so the 32-bit views start aligned whatever the payload's offset; words keep the bytes'
  // order, so the lookup writes RGBA as it was read.
  const table = new Uint32Array(256);
  new Uint8Array(table.buffer).set(payload.subarray(16, start));
  const indices = payload.subarray(start);
  const rgba = new Uint8Array(indices.length * 4);
  const words = new Uint32Array(rgba.buffer);
  for (let i = 0; i < indices.length; i += 1) words[i] = table[indices[i]];
  return rgba;
}

export function decodeDepthRgba(payload: Uint8Array): DecodedDepthRgba {
  const magic = payload.length >= 16 ? String.fromCharCode(payload[0], payload[1], payload[2], payload[3]) : '';
  if (magic !== 'ORXR' && magic !== 'ORXI') throw new Error('invalid depth RGBA frame header');
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const version = view.getUint16(4, true);
  if (version !== 1) throw new Error(`unsupported depth RGBA header version ${version}`);
  return {
    rgba: magic === 'ORXI' ? expandIndexed(payload) : payload.subarray(16),
    minimumDepthMm: view.getUint32(8, true),
    maximumDepthMm: view.getUint32(12, true),
    autoRange: (payload[6] & 1) === 1,
  };
}
