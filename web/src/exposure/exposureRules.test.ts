// Clamping, failure classes and texts, and the back-off of the exposure panel.
import { describe, expect, it } from 'vitest';
import { clampForApply, failureText, isTransient, nextBackoff } from './exposureRules';

describe('exposure rules', () => {
  it('manual mode sends digital and ISP gain 100 and clamps the rest', () => {
    expect(
      clampForApply({
        aeEnabled: false,
        aeSetpoint: 0,
        shutterUs: 10.4,
        againX100: 250,
        dgainX100: 400,
        ispgainX100: 900,
      }),
    ).toEqual({
      aeEnabled: false,
      aeSetpoint: 0,
      shutterUs: 30,
      againX100: 198,
      dgainX100: 100,
      ispgainX100: 100,
    });
    expect(
      clampForApply({
        aeEnabled: true,
        aeSetpoint: 0,
        shutterUs: 28000,
        againX100: 100,
        dgainX100: 900,
        ispgainX100: 100,
      }).aeSetpoint,
    ).toBe(1);
  });

  it.each([
    ['device is busy: try later', { key: 'exposure.notReady' }],
    ['read_device_exposure is not implemented by the Windows backend yet', { key: 'exposure.unsupported' }],
    ['ISP rejected the shutter value', { key: 'exposure.rejected' }],
    ['value out of range', { key: 'exposure.rejected' }],
    ['camera has no Depth16 profile', { key: 'exposure.noDepthProfile' }],
    ['something else', { text: 'DesktopBoundaryError: something else' }],
  ])('%s shows %j', (raw, text) => {
    expect(failureText(new Error(raw), false)).toEqual(text);
  });

  it('on Windows the unimplemented control shows the platform text', () => {
    expect(failureText(new Error('not implemented'), true)).toEqual({ key: 'exposure.platformUnsupported' });
  });

  it.each([
    ['device is busy', true],
    ['No such device', true],
    ['device ORX1 not found', true],
    ['vendor-control request timed out', true],
    ['rejected', false],
  ])('%s is transient: %s', (raw, transient) => {
    expect(isTransient(raw)).toBe(transient);
  });

  it('backs off 1000, 2000, 4000, then 5000 ms', () => {
    const delays = [1000];
    for (let i = 0; i < 4; i += 1) delays.push(nextBackoff(delays[delays.length - 1]));
    expect(delays).toEqual([1000, 2000, 4000, 5000, 5000]);
  });
});
