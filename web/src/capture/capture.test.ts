// Small rules of the capture, probe, stream and device panels: the recording clock, the probe's result
// rows and fields, the pointer-to-pixel mapping, and the USB update texts.
import { describe, expect, it } from 'vitest';
import { errorText, infoChanged, localTime } from '../device/DeviceInfoPanel';
import { pointerToPixel } from '../live/StreamView';
import { positiveNumber, resultRows } from './AccuracyProbe';
import { clockText } from './CaptureControls';

describe('recording clock', () => {
  it.each([
    [0, '00:00:00'],
    [3_999, '00:00:03'],
    [3_600_000 + 61_000, '01:01:01'],
    [100 * 3_600_000, '100:00:00'],
  ])('%i ms reads %s', (ms, text) => {
    expect(clockText(ms)).toBe(text);
  });
});

describe('accuracy probe', () => {
  it.each([
    ['1000', 1000],
    [' 12.5 ', 12.5],
    ['abc', undefined],
    ['0', undefined],
    ['-3', undefined],
    ['', undefined],
  ])('field %j sends %s', (text, value) => {
    expect(positiveNumber(text)).toBe(value);
  });

  it('formats the rows with their verdicts, signs and missing values', () => {
    const result = {
      validRatio: 0.9876,
      planeDepthMm: 1000.04,
      tiltDeg: 2.26,
      zErrorMm: 1.234,
      zErrorPct: null,
      rmsErrorMm: 0.5,
      rmsErrorFrameMm: 0.75,
      temporalNoiseMm: 0.123,
      temporalNoisePx: 0.0456,
      subpixelRmsPx: null,
      verdicts: {
        fill: 'good',
        planarity: 'fair',
        framePlanarity: 'poor',
        zError: 'good',
        noise: null,
        subpixel: null,
      },
    } as never;
    expect(resultRows(result, 'Tilt').map(({ row, value, verdict }) => [row, value, verdict])).toEqual([
      ['fill', '98.8%', 'good'],
      ['planeDepth', '1000.0 mm · Tilt 2.3°', null],
      ['zError', '+1.23 mm (0.00%)', 'good'],
      ['rms', '0.50 mm', 'fair'],
      ['rmsFrame', '0.75 mm', 'poor'],
      ['noise', '0.12 mm (0.046 px)', null],
      ['subpixel', '—', null],
    ]);
  });
});

describe('depth under the pointer', () => {
  const box = { left: 0, top: 0, width: 800, height: 300 };
  const image = { width: 640, height: 384 };
  it('maps into the centred letterboxed image and ignores the bars', () => {
    // The image is 500 x 300 on screen, starting 150 px from the left.
    expect(pointerToPixel(box, image, 150, 0)).toEqual({ x: 0, y: 0 });
    expect(pointerToPixel(box, image, 649.9, 299.9)).toEqual({ x: 639, y: 383 });
    expect(pointerToPixel(box, image, 100, 150)).toBeNull();
  });
});

describe('USB update texts', () => {
  const hint = 'The device has no USB update interface.';
  it.each([
    [
      'USB update failed: No WinUSB file service interface found for serial ORX1',
      `USB update failed No WinUSB file service interface found for serial ORX1 ${hint}`,
    ],
    [
      'USB update failed: device rejected the request: bad package',
      'USB update failed device rejected the request bad package',
    ],
    ['失败： USB 文件服务接口缺失', `失败 USB 文件服务接口缺失 ${hint}`],
  ])('%s', (message, text) => {
    expect(errorText(new Error(message), hint)).toBe(text);
  });

  it('success needs another version or time than before the update', () => {
    const before = { firmwareVersion: '1.0.0', calibrationMtime: 5 };
    expect(infoChanged(before, { ...before })).toBe(false);
    expect(infoChanged(before, { ...before, firmwareVersion: '1.0.1' })).toBe(true);
    expect(infoChanged(before, { ...before, calibrationMtime: 6 })).toBe(true);
    expect(infoChanged(null, before)).toBe(false);
  });

  it('writes the calibration time as local year/month/day and time', () => {
    expect(localTime(0)).toMatch(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}$/);
  });
});
