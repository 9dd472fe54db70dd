// Reader of the rendered-depth payload ("ORXR"): a 16-byte little-endian header with the range the backend
// used, then RGBA8 pixels. Width and height are not in it; they come with the frame's descriptor.
export interface DecodedDepthRgba {
  rgba: Uint8Array;
  minimumDepthMm: number;
  maximumDepthMm: number;
  autoRange: boolean;
}

export function decodeDepthRgba(payload: Uint8Array): DecodedDepthRgba {
  const magic = payload.length >= 16 ? String.fromCharCode(payload[0], payload[1], payload[2], payload[3]) : '';
  if (magic !== 'ORXR') throw new Error('invalid depth RGBA frame header');
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const version = view.getUint16(4, true);
  if (version !== 1) throw new Error(`unsupported depth RGBA header version ${version}`);
  return {
    rgba: payload.subarray(16),
    minimumDepthMm: view.getUint32(8, true),
    maximumDepthMm: view.getUint32(12, true),
    autoRange: (view.getUint16(6, true) & 1) === 1,
  };
}
