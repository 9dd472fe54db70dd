// The main view in a DOM: the fixture without a program, the logs unlock, and texts from the program
// shown as text only.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import * as Tooltip from '@radix-ui/react-tooltip';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import bootstrapSim from '../__fixtures__/bootstrap-sim.json';
import type { HostBridge } from '../host/shim';
import { createTranslator } from '../i18n';
import { defaultPreferences, preferencesStorageKey } from '../preferences/preferences';
import { MainView } from './MainView';
import { TopLevelErrorBoundary } from './ErrorBoundary';

function mount(preferences = defaultPreferences()) {
  const translator = createTranslator();
  return render(
    <I18nextProvider i18n={translator}>
      <Tooltip.Provider>
        <MainView initialPreferences={preferences} />
      </Tooltip.Provider>
    </I18nextProvider>,
  );
}

function installBridge(handler: (command: string, args: Record<string, unknown>) => unknown) {
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => handler(command, args));
  globalThis.__ORX_BRIDGE__ = { invoke, orxframeUrl: () => '', channelUrl: () => '' } satisfies HostBridge;
  return invoke;
}

beforeEach(() => {
  window.matchMedia = vi
    .fn()
    .mockReturnValue({ matches: false, addEventListener: () => {}, removeEventListener: () => {} });
});
afterEach(cleanup);

describe('without the program', () => {
  it('shows the fixture camera and disables the window buttons', async () => {
    mount();
    await waitFor(() => expect(screen.queryByTestId('loading-overlay')).toBeNull());
    expect(screen.getByTestId('workspace-empty').textContent).toContain('Capture transport pending');
    expect(screen.getByTestId('workspace-empty').textContent).toContain('Showing a test image.');
    for (const name of ['Minimize', 'Maximize or restore', 'Close']) {
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(true);
    }
    fireEvent.click(screen.getByTestId('device-menu'));
    const flyout = screen.getByTestId('device-flyout');
    expect(within(flyout).getByRole('button', { name: 'Connect: Dravolune Q218 ORX…89ABCDEF' })).toBeTruthy();
  });

  it('stores the defaults after the first render', async () => {
    mount();
    await waitFor(() => expect(localStorage.getItem(preferencesStorageKey)).not.toBeNull());
    expect(JSON.parse(localStorage.getItem(preferencesStorageKey)!)).toEqual(defaultPreferences());
  });
});

describe('with the program', () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const ring = [
    {
      id: 'unix-ms:1:0:DEVICE_CONNECTION_CHANGED',
      timestamp: 'unix-ms:1',
      severity: 'warning',
      subsystem: 'device',
      code: 'DEVICE_CONNECTION_CHANGED',
      summaryKey: 'logs.deviceChanged',
      raw: hostile,
      detail: null,
      retryable: true,
      actionKey: 'actions.refresh',
    },
  ];

  it('the logs panel appears only after ten quick clicks on the serial, and shows backend text as text', async () => {
    installBridge((command) => {
      if (command === 'get_corvel_bootstrap') return bootstrapSim;
      if (command === 'get_device_change_epoch') return '0';
      if (command === 'get_diagnostics') return ring;
      return null;
    });
    mount({ ...defaultPreferences(), logsOpen: true });
    await waitFor(() => expect(screen.queryByTestId('loading-overlay')).toBeNull());
    expect(screen.queryByTestId('diagnostics')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Device information' }));
    const row = await screen.findByTestId('device-serial-row');
    for (let i = 0; i < 9; i += 1) fireEvent.click(row);
    expect(screen.queryByTestId('diagnostics')).toBeNull();
    fireEvent.click(row);

    const panel = await screen.findByTestId('diagnostics');
    await waitFor(() => expect(within(panel).getByText(hostile)).toBeTruthy());
    expect(panel.querySelector('img')).toBeNull();
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
    expect(panel.dataset.tone).toBe('warning');
    expect(within(panel).getByText('Camera connection changed')).toBeTruthy();
    expect(within(panel).getByText(`${bootstrapSim.diagnostics.length + ring.length} events`)).toBeTruthy();
  });

  it('a command that does not exist yet ends loading and leaves the empty device list', async () => {
    installBridge((command) => {
      throw `Command ${command} not found`;
    });
    mount();
    await waitFor(() => expect(screen.queryByTestId('loading-overlay')).toBeNull());
    expect(screen.getByTestId('workspace-empty').textContent).toContain('No compatible camera');
  });

  it('switching the language changes the texts at once', async () => {
    installBridge((command) =>
      command === 'get_corvel_bootstrap' ? bootstrapSim : command === 'get_device_change_epoch' ? '0' : [],
    );
    mount({ ...defaultPreferences(), locale: 'en' });
    await waitFor(() => expect(screen.queryByTestId('loading-overlay')).toBeNull());
    await act(async () => {
      fireEvent.change(screen.getByTestId('language-select'), { target: { value: 'zh-CN' } });
    });
    await waitFor(() => expect(screen.getByRole('button', { name: '最小化' })).toBeTruthy());
    expect(document.documentElement.lang).toBe('zh-CN');
    expect(JSON.parse(localStorage.getItem(preferencesStorageKey)!).locale).toBe('zh-CN');
  });
});

describe('language and theme', () => {
  it('the system language in a Chinese browser shows the Chinese texts', async () => {
    const language = vi.spyOn(navigator, 'language', 'get').mockReturnValue('zh-CN');
    mount({ ...defaultPreferences(), locale: 'system' });
    await waitFor(() => expect(screen.getByRole('button', { name: '最小化' })).toBeTruthy());
    language.mockRestore();
  });

  it.each([
    [false, 'dark'],
    [true, 'light'],
  ])('with the system theme (dark %s) the theme button stores the explicit opposite %s', async (systemDark, stored) => {
    window.matchMedia = vi
      .fn()
      .mockReturnValue({ matches: systemDark, addEventListener: () => {}, removeEventListener: () => {} });
    mount({ ...defaultPreferences(), theme: 'system' });
    expect(document.documentElement.classList.contains('dark')).toBe(systemDark);
    fireEvent.click(screen.getByTestId('theme-button'));
    await waitFor(() => expect(JSON.parse(localStorage.getItem(preferencesStorageKey)!).theme).toBe(stored));
    expect(document.documentElement.classList.contains('dark')).toBe(stored === 'dark');
  });
});

describe('top-level error boundary', () => {
  it('replaces the page with the error card and logs the failure', () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    const Broken = () => {
      throw new Error('render exploded');
    };
    render(
      <TopLevelErrorBoundary>
        <Broken />
      </TopLevelErrorBoundary>,
    );
    expect(screen.getByRole('alert').textContent).toContain('UI_RENDER_ERROR');
    expect(screen.getByRole('heading').textContent).toBe('Corvel could not start');
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
    expect(consoleError).toHaveBeenCalledWith('Corvel render failed', expect.any(Error));
    consoleError.mockRestore();
  });
});
