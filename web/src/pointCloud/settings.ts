// The viewer's settings as the main view holds them for its life (never stored), with the rules the
// inspector applies to what the user types.
export type Decimation = 1 | 2 | 4 | 8;
export type FpsCap = 5 | 10 | 15;

export interface PointCloudSettings {
  decimation: Decimation;
  minimumDepthMm: number;
  maximumDepthMm: number;
  pointSize: number;
  axesVisible: boolean;
  gridVisible: boolean;
  fpsCap: FpsCap;
}

export const defaultPointCloudSettings: PointCloudSettings = {
  decimation: 2,
  minimumDepthMm: 300,
  maximumDepthMm: 3000,
  pointSize: 2,
  axesVisible: true,
  gridVisible: true,
  fpsCap: 10,
};

export const decimations: readonly Decimation[] = [1, 2, 4, 8];
export const fpsCaps: readonly FpsCap[] = [5, 10, 15];

export function clipRangeValid(settings: Pick<PointCloudSettings, 'minimumDepthMm' | 'maximumDepthMm'>): boolean {
  return settings.minimumDepthMm <= settings.maximumDepthMm;
}

/** A decimation the backend knows, or the default 2. */
export function toDecimation(value: unknown): Decimation {
  const number = Number(value);
  return (decimations as readonly number[]).includes(number) ? (number as Decimation) : 2;
}

export function toFpsCap(value: unknown): FpsCap {
  const number = Number(value);
  return (fpsCaps as readonly number[]).includes(number) ? (number as FpsCap) : 10;
}

/** A clip entry: rounded and clamped to 0..65535; anything that is not a number becomes 0. */
export function toClipMm(text: string): number {
  const number = Number(text.trim());
  if (text.trim() === '' || !Number.isFinite(number)) return 0;
  return Math.min(65535, Math.max(0, Math.round(number)));
}

export function toPointSize(value: unknown): number {
  const number = Math.round(Number(value));
  return Number.isFinite(number) ? Math.min(8, Math.max(1, number)) : 2;
}
