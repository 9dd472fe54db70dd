// Where the camera goes to show a whole cloud: the centre of the finite points' box, seen from above and
// behind along (0, -0.55, -1) at a distance at which the box's bounding sphere fills the view.
export interface CameraFit {
  target: [number, number, number];
  position: [number, number, number];
  near: number;
  far: number;
}

export const autoFitMinimumPoints = 200;
export const defaultCameraPosition: [number, number, number] = [0, -1.2, -1.5];
export const defaultCameraTarget: [number, number, number] = [0, 0, 1.5];

/** Once per session, while the user has not moved the camera, a cloud of at least 200 points is fitted. */
export function wantsAutoFit(pointCount: number, userMoved: boolean, fittedThisSession: boolean): boolean {
  return !fittedThisSession && !userMoved && pointCount >= autoFitMinimumPoints;
}

export function computeFit(positions: ArrayLike<number>, pointCount: number, fovDegrees: number): CameraFit | null {
  let minX = Infinity;
  let minY = Infinity;
  let minZ = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  let maxZ = -Infinity;
  let finite = 0;
  for (let i = 0; i < pointCount * 3; i += 3) {
    const x = positions[i];
    const y = positions[i + 1];
    const z = positions[i + 2];
    if (!Number.isFinite(x) || !Number.isFinite(y) || !Number.isFinite(z)) continue;
    finite += 1;
    minX = Math.min(minX, x);
    minY = Math.min(minY, y);
    minZ = Math.min(minZ, z);
    maxX = Math.max(maxX, x);
    maxY = Math.max(maxY, y);
    maxZ = Math.max(maxZ, z);
  }
  if (finite === 0) return null;
  const centre: [number, number, number] = [(minX + maxX) / 2, (minY + maxY) / 2, (minZ + maxZ) / 2];
  const radius = Math.max(0.05, Math.hypot(maxX - centre[0], maxY - centre[1], maxZ - centre[2]));
  const halfFov = (fovDegrees * Math.PI) / 360;
  const distance = Math.max(0.15, (radius / Math.sin(halfFov)) * 1.25);
  const length = Math.hypot(0, -0.55, -1);
  const direction = [0, -0.55 / length, -1 / length];
  return {
    target: centre,
    position: [
      centre[0] + direction[0] * distance,
      centre[1] + direction[1] * distance,
      centre[2] + direction[2] * distance,
    ],
    near: Math.max(0.001, distance / 1000),
    far: Math.max(100, distance + 4 * radius),
  };
}
