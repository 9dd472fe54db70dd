// The exposure panel in a DOM with a scripted camera: a delayed write never lands on a camera selected
// after it was scheduled, and the labels name the unit the panel shows.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { desktopBoundary } from '../boundary/desktopBoundary';
import type { ExposureSettings } from '../boundary/schemas';
import { createTranslator } from '../i18n';
import { ExposurePanel, debounceMs, reapplyMs } from './ExposurePanel';

vi.mock('../boundary/desktopBoundary', () => ({
  desktopBoundary: { getDeviceExposure: vi.fn(), applyDeviceExposure: vi.fn() },
}));

const read = vi.mocked(desktopBoundary.getDeviceExposure);
const write = vi.mocked(desktopBoundary.applyDeviceExposure);

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const cameraA = 'ORX000000000000000A';
const cameraB = 'ORX000000000000000B';
const held = (aeSetpoint: number, aeEnabled = true): ExposureSettings => ({
  aeEnabled,
  aeSetpoint,
  shutterUs: 12000,
  againX100: 120,
  dgainX100: 100,
  ispgainX100: 100,
});

function mount(serial: string, language = 'en') {
  const translator = createTranslator();
  void translator.changeLanguage(language);
  const onStore = vi.fn();
  const ui = (s: string) => (
    <I18nextProvider i18n={translator}>
      <ExposurePanel serial={s} runtime stored={null} onStore={onStore} />
    </I18nextProvider>
  );
  const view = render(ui(serial));
  return { onStore, select: (s: string) => view.rerender(ui(s)) };
}

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const setpoint = () => screen.getByRole('slider', { name: 'Brightness target' });

beforeEach(() => {
  vi.useFakeTimers();
  read.mockReset();
  write.mockReset();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('exposure writes follow the camera they were made for', () => {
  it.each([
    ['stays selected: the newer edit is written', null, [cameraA, cameraA]],
    ['is replaced while the new one is still being read: nothing more is written', 'reading', [cameraA]],
    ['is replaced and the new one was read: nothing more is written', 'read', [cameraA]],
  ])('a re-apply is due when the camera %s', async (_, newCamera, written) => {
    const readB = deferred<ExposureSettings>();
    read.mockImplementation((serial) => (serial === cameraA ? Promise.resolve(held(80)) : readB.promise));
    const firstWrite = deferred<ExposureSettings>();
    write.mockImplementationOnce(() => firstWrite.promise).mockImplementation(async (_s, sent) => sent);
    const { onStore, select } = mount(cameraA);
    await settle();
    expect(setpoint()).toHaveProperty('value', '80');

    fireEvent.change(setpoint(), { target: { value: '100' } });
    await settle(debounceMs);
    expect(write).toHaveBeenCalledTimes(1);
    // A further edit while the write is in flight asks for one more write once it ends.
    fireEvent.change(setpoint(), { target: { value: '120' } });
    await settle(debounceMs);
    firstWrite.resolve(held(100));
    await settle();
    expect(onStore).toHaveBeenCalledWith(held(100));

    if (newCamera) select(cameraB);
    if (newCamera === 'read') readB.resolve(held(30));
    await settle(reapplyMs * 4);

    expect(write.mock.calls.map(([serial]) => serial)).toEqual(written);
    if (newCamera) {
      expect(onStore).toHaveBeenCalledTimes(1);
    } else {
      expect(write.mock.calls[1][1]).toEqual(held(120));
      expect(onStore).toHaveBeenLastCalledWith(held(120));
    }
    if (newCamera === 'read') expect(setpoint()).toHaveProperty('value', '30');
  });
});

describe('the exposure-time slider names the unit its value is shown in', () => {
  it.each([
    ['en', 'Exposure time (ms)'],
    ['zh-CN', '曝光时间（毫秒）'],
  ])('%s', async (language, label) => {
    read.mockResolvedValue(held(50, false));
    mount(cameraA, language);
    await settle();
    const slider = screen.getByRole('slider', { name: label });
    expect(slider).toHaveProperty('value', '12000');
    expect(screen.getByTestId('shutter-value').textContent).toBe('12.0 ms');
  });
});
