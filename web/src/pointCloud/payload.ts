// Decoding of the backend's binary point cloud ("ORXP"): a 32-byte little-endian header, then x, y, z
// floats per point. The positions stay a view on the reply's own buffer whenever byte order and
// alignment allow, so a cloud is never copied on its way to the worker.
export interface DecodedPointCloud {
  frameSetId: string;
  pointCount: number;
  validPointCount: number;
  decimation: number;
  positions: Float32Array;
}

const headerSize = 32;
const bytesPerPoint = 12;
const littleEndianHost = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

export function decodePointCloudPayload(answer: ArrayBuffer | ArrayBufferView): DecodedPointCloud {
  const bytes =
    answer instanceof ArrayBuffer
      ? new Uint8Array(answer)
      : new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  if (bytes.byteLength < headerSize) throw new Error('Point-cloud response is shorter than its header');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const magic = String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]);
  if (magic !== 'ORXP' || view.getUint16(4, true) !== 1 || view.getUint16(6, true) !== headerSize) {
    throw new Error('Point-cloud response has an unsupported protocol header');
  }
  const frameSetId = view.getBigUint64(8, true).toString();
  const pointCount = view.getUint32(16, true);
  const validPointCount = view.getUint32(20, true);
  const decimation = view.getUint32(24, true);
  const stride = view.getUint32(28, true);
  if (
    ![1, 2, 4, 8].includes(decimation) ||
    stride !== bytesPerPoint ||
    validPointCount > pointCount ||
    bytes.byteLength !== headerSize + pointCount * bytesPerPoint
  ) {
    throw new Error('Point-cloud response has invalid geometry');
  }
  const offset = bytes.byteOffset + headerSize;
  let positions: Float32Array;
  if (littleEndianHost && offset % 4 === 0) {
    positions = new Float32Array(bytes.buffer, offset, pointCount * 3);
  } else {
    positions = new Float32Array(pointCount * 3);
    for (let i = 0; i < positions.length; i += 1) positions[i] = view.getFloat32(headerSize + i * 4, true);
  }
  return { frameSetId, pointCount, validPointCount, decimation, positions };
}
