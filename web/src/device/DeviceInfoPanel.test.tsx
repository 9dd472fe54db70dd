// The device information panel with a scripted camera: only the selected camera's answer fills the facts,
// and the restart poll after an update knows when the camera is back.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import bootstrapSim from '../__fixtures__/bootstrap-sim.json';
import { chooseOpenPath, desktopBoundary, uploadFirmwareUsb } from '../boundary/desktopBoundary';
import type { DeviceSummary, UsbDeviceInfo } from '../boundary/schemas';
import { createTranslator } from '../i18n';
import { DeviceInfoPanel, localTime, packageVersion, restartPollMs, restartPolls } from './DeviceInfoPanel';

vi.mock('../boundary/desktopBoundary', () => ({
  desktopBoundary: { queryDeviceInfo: vi.fn() },
  chooseOpenPath: vi.fn(),
  uploadFirmwareUsb: vi.fn(),
  uploadCalibrationUsb: vi.fn(),
}));

const query = vi.mocked(desktopBoundary.queryDeviceInfo);

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const camera = (serial: string) => ({ ...(bootstrapSim.devices[0] as DeviceSummary), serial });
const cameraA = camera('ORX000000000000000A');
const cameraB = camera('ORX000000000000000B');
const infoA: UsbDeviceInfo = { firmwareVersion: 'fw-a', calibrationMtime: 1_600_000_000 };
const infoB: UsbDeviceInfo = { firmwareVersion: 'fw-b', calibrationMtime: 1_700_000_000 };

function mount(device: DeviceSummary, reconnect = vi.fn(async () => true)) {
  const translator = createTranslator();
  const ui = (d: DeviceSummary) => (
    <I18nextProvider i18n={translator}>
      <DeviceInfoPanel device={d} reconnect={reconnect} onUnlockLogs={() => {}} />
    </I18nextProvider>
  );
  const view = render(ui(device));
  return { reconnect, select: (d: DeviceSummary) => view.rerender(ui(d)) };
}

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const fact = (testId: string) => within(screen.getByTestId(testId)).getByRole('definition').textContent;

beforeEach(() => {
  vi.useFakeTimers();
  query.mockReset();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the facts belong to the selected camera', () => {
  it.each([
    ['the new camera answers first', ['B', 'A']],
    ['the old camera answers first', ['A', 'B']],
    ['the old camera fails after the new one answered', ['B', 'A!']],
  ])('after a switch, when %s', async (_, order) => {
    const answers = { A: deferred<UsbDeviceInfo>(), B: deferred<UsbDeviceInfo>() };
    query.mockImplementation((serial) => (serial === cameraA.serial ? answers.A : answers.B).promise);
    const { select } = mount(cameraA);
    select(cameraB);
    for (const step of order) {
      if (step === 'A') answers.A.resolve(infoA);
      if (step === 'A!') answers.A.reject(new Error('no device with serial number ORX000000000000000A found'));
      if (step === 'B') answers.B.resolve(infoB);
      await settle();
    }
    expect(fact('device-firmware')).toBe('fw-b');
    expect(fact('device-calibration-time')).toBe(localTime(infoB.calibrationMtime!));
    expect(screen.queryByTestId('device-info-error')).toBeNull();
  });
});

describe('the restart poll after a firmware upload', () => {
  it.each([
    // A restart between two polls is never seen; the package's version in every answer means it is done.
    ['answers every poll with the package version (same-version update)', '1.0.0.tar.gz', [], 'success'],
    ['answers every poll with its old version', '2.0.0.tar.gz', [], 'error'],
    ['answers with the new version', '2.0.0.tar.gz', [{ at: 2, firmwareVersion: '2.0.0' }], 'success'],
    ['is away at the last poll', '1.0.0.tar.gz', [{ at: restartPolls, gone: true }], 'error'],
    ['was away once and is back', '1.0.0.tar.gz', [{ at: 2, gone: true }], 'success'],
  ] as [string, string, { at: number; firmwareVersion?: string; gone?: boolean }[], string][])(
    'a camera that %s',
    async (_, packageName, events, outcome) => {
      // Read 0 is the panel's first read; read n is the n-th restart poll.
      let reads = 0;
      query.mockImplementation(async () => {
        const read = reads++;
        if (events.some((e) => e.at === read && 'gone' in e)) throw new Error('no device with serial number found');
        const updated = events.find((e) => 'firmwareVersion' in e && e.at <= read);
        return { firmwareVersion: updated?.firmwareVersion ?? '1.0.0', calibrationMtime: 1_600_000_000 };
      });
      vi.mocked(chooseOpenPath).mockResolvedValue(`/home/user/packages/${packageName}`);
      vi.mocked(uploadFirmwareUsb).mockResolvedValue('');
      const { reconnect } = mount(cameraA);
      await settle();
      fireEvent.click(screen.getByRole('button', { name: 'Update firmware' }));
      await settle();
      expect(screen.getByTestId('update-notice').dataset.phase).toBe('waiting');
      await settle(restartPollMs * restartPolls);
      const notice = screen.getByTestId('update-notice');
      expect(notice.dataset.phase).toBe(outcome);
      if (outcome === 'error') {
        expect(notice.textContent).toContain('The device did not come back.');
        expect(reconnect).not.toHaveBeenCalled();
      } else expect(reconnect).toHaveBeenCalledWith(cameraA.serial);
    },
  );

  it.each([
    ['/tmp/q218-fw-1.2.3.tar.gz', 'q218-fw-1.2.3'],
    ['C:\\Users\\me\\fw-9.TAR.GZ', 'fw-9'],
    ['/tmp/firmware.zip', null],
    ['/tmp/.tar.gz', null],
  ])('the version of package %s is %s', (path, version) => {
    expect(packageVersion(path)).toBe(version);
  });
});
