// The preparation a cloud gets before drawing: points with a non-finite coordinate are dropped, the rest
// are mirrored left to right (x negated) and packed at the front of the same array, and the bounds of
// what is left are measured. Runs in the worker, or directly where workers are missing.
export interface Bounds {
  minimum: [number, number, number];
  maximum: [number, number, number];
}

export interface PreparedPositions {
  positions: Float32Array;
  bounds?: Bounds;
}

export function preparePositions(positions: Float32Array): PreparedPositions {
  let write = 0;
  let minX = Infinity;
  let minY = Infinity;
  let minZ = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  let maxZ = -Infinity;
  const length = positions.length - (positions.length % 3);
  for (let read = 0; read < length; read += 3) {
    const x = -positions[read];
    const y = positions[read + 1];
    const z = positions[read + 2];
    if (!Number.isFinite(x) || !Number.isFinite(y) || !Number.isFinite(z)) continue;
    positions[write] = x;
    positions[write + 1] = y;
    positions[write + 2] = z;
    write += 3;
    if (x < minX) minX = x;
    if (x > maxX) maxX = x;
    if (y < minY) minY = y;
    if (y > maxY) maxY = y;
    if (z < minZ) minZ = z;
    if (z > maxZ) maxZ = z;
  }
  const packed = positions.subarray(0, write);
  if (write === 0) return { positions: packed };
  return { positions: packed, bounds: { minimum: [minX, minY, minZ], maximum: [maxX, maxY, maxZ] } };
}
