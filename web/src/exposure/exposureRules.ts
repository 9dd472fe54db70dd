// The exposure panel's rules outside React: clamping before a write, which failures are the camera being
// busy or briefly away, which text a failure shows, and the retry back-off.
import type { ExposureSettings } from '../boundary/schemas';
import { toBoundaryError } from '../boundary/errors';

export const defaultExposure: ExposureSettings = {
  aeEnabled: true,
  aeSetpoint: 50,
  shutterUs: 28000,
  againX100: 100,
  dgainX100: 100,
  ispgainX100: 100,
};

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, Math.round(value)));

/** What is written: every field whole and in range; manual mode sends digital and ISP gain 100. */
export function clampForApply(s: ExposureSettings): ExposureSettings {
  const manual = !s.aeEnabled;
  return {
    aeEnabled: s.aeEnabled,
    aeSetpoint: s.aeEnabled ? clamp(s.aeSetpoint, 1, 254) : Math.round(s.aeSetpoint),
    shutterUs: clamp(s.shutterUs, 30, 28000),
    againX100: clamp(s.againX100, 100, 198),
    dgainX100: manual ? 100 : clamp(s.dgainX100, 100, 800),
    ispgainX100: manual ? 100 : clamp(s.ispgainX100, 100, 1600),
  };
}

export function isBusy(raw: string): boolean {
  return /\bdevice is busy\b/i.test(raw) || /not ready for runtime exposure control/i.test(raw);
}

/** Failures of a read worth retrying: busy, or the camera briefly gone or slow on its control channel. */
export function isTransient(raw: string): boolean {
  return (
    isBusy(raw) ||
    /no device|no such device/i.test(raw) ||
    /device.*(not found|disconnected|disappeared)/i.test(raw) ||
    /vendor-control.*(timed out|timeout|input\/output error|broken pipe)/i.test(raw)
  );
}

/** The text a failure shows: a translation key, or the failure as it prints itself. */
export function failureText(failure: unknown, windows: boolean): { key: string } | { text: string } {
  const error = toBoundaryError(failure);
  const raw = error.detail.raw;
  if (isBusy(raw)) return { key: 'exposure.notReady' };
  if (/not implemented|not support|unsupported|does not support|does not expose/i.test(raw)) {
    return { key: windows ? 'exposure.platformUnsupported' : 'exposure.unsupported' };
  }
  if (/rejected|out of range|ISP rejected/i.test(raw)) return { key: 'exposure.rejected' };
  if (/no Depth16 profile/i.test(raw)) return { key: 'exposure.noDepthProfile' };
  if (error.detail.code === 'CONTROL_UNAVAILABLE') return { key: 'exposure.unavailable' };
  return { text: `${error.name}: ${raw}` };
}

/** 1000, 2000, 4000, then 5000 ms for every further retry. */
export function nextBackoff(delay: number): number {
  return Math.min(5000, delay * 2);
}

export const settingsFields = [
  'aeEnabled',
  'aeSetpoint',
  'shutterUs',
  'againX100',
  'dgainX100',
  'ispgainX100',
] as const;

export function sameSettings(a: ExposureSettings, b: ExposureSettings): boolean {
  return settingsFields.every((field) => a[field] === b[field]);
}
