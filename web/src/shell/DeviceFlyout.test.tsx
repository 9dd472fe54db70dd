// The device flyout's rows: each camera must be told apart from the others by what its row shows, as our
// serials differ only at their end.
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import * as Tooltip from '@radix-ui/react-tooltip';
import { afterEach, describe, expect, it } from 'vitest';
import type { DeviceSummary } from '../boundary/schemas';
import { createTranslator } from '../i18n';
import { DeviceFlyout, shortSerial } from './DeviceFlyout';

afterEach(cleanup);

const device = (serial: string): DeviceSummary => ({
  id: `usb:a5e7:4301:${serial}`,
  serial,
  model: 'Dravolune Q218',
  usbIdentity: 'a5e7:4301',
  firmware: null,
  state: 'available',
  backend: 'simulated',
  controlTransport: 'uvcVendor',
  depthFilterControlAvailable: true,
});

function openFlyout(serials: string[], connectedSerial: string | null = null) {
  render(
    <I18nextProvider i18n={createTranslator()}>
      <Tooltip.Provider>
        <DeviceFlyout
          devices={serials.map(device)}
          connectedSerial={connectedSerial}
          connected={connectedSerial !== null}
          connecting={false}
          onConnect={() => {}}
          onDisconnect={() => {}}
        />
      </Tooltip.Provider>
    </I18nextProvider>,
  );
  fireEvent.click(screen.getByTestId('device-menu'));
  return within(screen.getByTestId('device-flyout'));
}

describe('the serial a row shows', () => {
  it.each<[string, string, string[], string]>([
    ['one camera: the prefix and the end', 'ORX0000000000000001', [], 'ORX…00000001'],
    ['cameras that differ at the end', 'ORX0000000000000002', ['ORX0000000000000001'], 'ORX…00000002'],
    [
      'cameras whose ends agree: enough more to part them',
      'ORX00000A0000000001',
      ['ORX00000B0000000001', 'ORX0000000000000007'],
      'ORX…A0000000001',
    ],
    [
      'ends that agree up to the prefix: the whole serial',
      'ORX1000000000000001',
      ['ORX2000000000000001'],
      'ORX1000000000000001',
    ],
    ['its own serial in the list does not count', 'ORX0000000000000001', ['ORX0000000000000001'], 'ORX…00000001'],
  ])('%s', (_, serial, listed, shown) => {
    expect(shortSerial(serial, listed)).toBe(shown);
  });
});

describe('the rows of two cameras', () => {
  it.each([
    ['two simulated cameras', ['ORX0000000000000001', 'ORX0000000000000002'], null],
    ['the connected one and another', ['ORX00000000000000A1', 'ORX00000000000000B1'], 'ORX00000000000000B1'],
    ['serials that differ only in the middle', ['ORX0000000100000001', 'ORX0000000200000001'], null],
  ])('%s are told apart by name and by text', (_, serials, connectedSerial) => {
    const flyout = openFlyout(serials, connectedSerial);
    const rows = flyout.getAllByRole('button', { name: /^(Connect|Connected): Dravolune Q218 / });
    expect(rows.map((row) => row.dataset.serial)).toEqual(serials);
    const names = rows.map((row) => row.getAttribute('aria-label'));
    const texts = rows.map((row) => row.querySelector('.font-mono')?.textContent);
    expect(new Set(names).size).toBe(serials.length);
    expect(new Set(texts).size).toBe(serials.length);
    serials.forEach((serial, i) => {
      const action = serial === connectedSerial ? 'Connected' : 'Connect';
      const shown = shortSerial(serial, serials);
      expect(names[i]).toBe(`${action}: Dravolune Q218 ${shown}`);
      expect(texts[i]).toBe(shown);
      expect(serial.endsWith(shown.replace('ORX…', ''))).toBe(true);
    });
  });
});
