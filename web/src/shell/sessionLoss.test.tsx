// The main view against a scripted program when its live session goes without it (another client's start,
// a stop elsewhere), and when the page is loaded again while the program still runs the session it had.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import * as Tooltip from '@radix-ui/react-tooltip';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import bootstrapSim from '../__fixtures__/bootstrap-sim.json';
import type { HostBridge } from '../host/shim';
import { createTranslator } from '../i18n';
import { takeBackWaitMs } from '../live/sessionClaim';
import { sessionMemoryKey, viewsMemoryKey } from '../live/sessionMemory';
import { defaultPreferences } from '../preferences/preferences';
import { MainView } from './MainView';

const serial = 'ORX0000000000000001';
/** The program's launch, as the cookie it sets with the token names it. */
const thisLaunch = 'c0ffee'.repeat(5) + '00';
const shown = 'ORX…00000001';

const sessionError = (code: string, raw: string) => ({
  code,
  severity: 'error',
  subsystem: 'session',
  retryable: true,
  messageKey: 'errors.liveSessionFailed',
  actionKey: null,
  context: {},
  raw,
});
const gone = {
  takenOver: sessionError('LIVE_SESSION_REPLACED', 'live session was replaced'),
  ended: sessionError('LIVE_SESSION_NOT_STARTED', 'live session is not active'),
};
const member = (streamId: number) => ({
  streamId,
  formatId: streamId === 1 ? 1 : 2,
  width: 640,
  height: 480,
  strideBytes: streamId === 1 ? 1280 : 0,
  mediaType: streamId === 1 ? 'depth16le' : 'image/jpeg',
  dataSize: 100,
});
const statistics = (sessionId: string) => ({
  sessionId,
  ...Object.fromEntries(
    [
      'emittedFrameSets',
      'rejectedMetadata',
      'rejectedRepeated',
      'rejectedDuplicate',
      'droppedOverflow',
      'droppedIncomplete',
      'consumerReplaced',
      'streamReplaced',
      'streamFrames',
      'streamGateHeld',
      'streamGateOverwritten',
      'streamPairs',
      'workerRounds',
      'workerFrames',
    ].map((key) => [key, '0']),
  ),
  workerError: null,
});

/**
 * A program with one camera and one live session slot: each start takes the next id; a poll of any other id
 * than the current one answers what the program answers (replaced, or not started once `stop()` emptied it).
 */
function program() {
  let current: string | null = null;
  let next = 1;
  const starts: unknown[] = [];
  const polledIds = new Set<string>();
  let frameSet = 0;
  const lookup = (id: unknown) => {
    if (current === null) throw gone.ended;
    if (id !== current) throw gone.takenOver;
  };
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    // Every answer comes a little later, as the program's does, so the loops never spin without yielding.
    await new Promise((resolve) => setTimeout(resolve, 1));
    switch (command) {
      case 'get_corvel_bootstrap':
        return bootstrapSim;
      case 'get_device_change_epoch':
        return '0';
      case 'get_diagnostics':
        return [];
      case 'start_live_session':
        starts.push(args.request);
        current = String(next++);
        return current;
      case 'poll_live_frame_set':
        polledIds.add(String(args.sessionId));
        lookup(args.sessionId);
        frameSet += 1;
        return {
          sessionId: current,
          frameSetId: String(frameSet),
          nativeTimestampUs: '1',
          members: [1, 2, 3].map(member),
        };
      case 'poll_live_stream_frames':
        lookup(args.sessionId);
        return null;
      case 'get_live_session_statistics':
        lookup(args.sessionId);
        return statistics(String(args.sessionId));
      case 'get_recording_status':
        return null;
      case 'stop_live_session':
        if (args.sessionId === current) current = null;
        return null;
      default:
        throw new Error(`Command ${command} not found`);
    }
  });
  globalThis.__ORX_BRIDGE__ = { invoke, orxframeUrl: () => '', channelUrl: () => '' } satisfies HostBridge;
  return {
    invoke,
    starts,
    polledIds,
    current: () => current,
    /** Another client's Connect: a start of its own replaces the session. */
    otherClientStarts: () => {
      current = String(next++);
    },
    /** A stop the page did not ask for. */
    stop: () => {
      current = null;
    },
    /** The session a page loaded again should find: running before the page's first command. */
    running: (id: string) => {
      current = id;
      next = Number(id) + 1;
    },
  };
}

function mount() {
  return render(
    <I18nextProvider i18n={createTranslator()}>
      <Tooltip.Provider>
        <MainView initialPreferences={defaultPreferences()} />
      </Tooltip.Provider>
    </I18nextProvider>,
  );
}

async function connect() {
  await waitFor(() => expect(screen.queryByTestId('loading-overlay')).toBeNull());
  fireEvent.click(screen.getByTestId('device-menu'));
  fireEvent.click(
    within(screen.getByTestId('device-flyout')).getByRole('button', { name: `Connect: Dravolune Q218 ${shown}` }),
  );
  fireEvent.click(screen.getByTestId('device-menu'));
}

beforeEach(() => {
  window.matchMedia = vi
    .fn()
    .mockReturnValue({ matches: false, addEventListener: () => {}, removeEventListener: () => {} });
  sessionStorage.clear();
  document.cookie = `orx_launch=${thisLaunch}; path=/`;
  delete document.documentElement.dataset.liveView;
  delete document.documentElement.dataset.liveViewSession;
});
afterEach(() => {
  cleanup();
  delete globalThis.__ORX_BRIDGE__;
  document.cookie = 'orx_launch=; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT';
});

describe('a live session that ends without the page', () => {
  it.each([
    ['another client starts its own', 'takenOver', 'Live session taken over', 'taken over elsewhere'],
    ['a stop elsewhere ends it', 'ended', 'Live session ended', 'ended elsewhere'],
  ] as const)(
    '%s: the pane, the header and the device menu say so, and Connect takes the camera back',
    async (_, loss, title, captureWhy) => {
      const p = program();
      mount();
      await connect();
      await waitFor(() => expect(p.current()).toBe('1'));
      await waitFor(() => expect(sessionStorage.getItem(sessionMemoryKey)).toContain('"sessionId":"1"'));

      act(() => (loss === 'takenOver' ? p.otherClientStarts() : p.stop()));

      const pane = await screen.findByTestId('session-lost');
      expect(pane.dataset.loss).toBe(loss);
      expect(pane.textContent).toContain(title);
      expect(screen.getByTestId('device-menu').textContent).toContain(title);
      expect(screen.getByTestId('device-menu-dot').dataset.status).toBe(loss);
      // A session taken over is not one to take back after a reload.
      expect(sessionStorage.getItem(sessionMemoryKey)).toBeNull();

      fireEvent.click(screen.getByTestId('device-menu'));
      const flyout = screen.getByTestId('device-flyout');
      expect(within(flyout).getByTestId('connection-status').textContent).toContain(title);
      expect(within(flyout).queryByRole('button', { name: `Connected: Dravolune Q218 ${shown}` })).toBeNull();
      within(flyout).getByRole('button', { name: `Connect: Dravolune Q218 ${shown}` });
      fireEvent.click(screen.getByTestId('device-menu'));

      // A capture without a session says why instead of doing nothing.
      for (const name of ['Snapshot', 'Start recording']) {
        fireEvent.click(within(screen.getByTestId('capture-controls')).getByRole('button', { name }));
        expect((await screen.findByTestId('capture-unavailable')).textContent).toContain(captureWhy);
      }
      expect(p.invoke.mock.calls.filter(([command]) => command === 'start_recording')).toHaveLength(0);

      fireEvent.click(screen.getByTestId('session-lost-connect'));
      await waitFor(() => expect(p.starts).toHaveLength(2));
      await waitFor(() => expect(screen.queryByTestId('session-lost')).toBeNull());
      expect(screen.getByTestId('device-menu-dot').dataset.status).toBe('connected');
      expect(p.current()).toBe(loss === 'takenOver' ? '3' : '2');
    },
  );

  it('the page ending its own session (Disconnect) is no loss', async () => {
    const p = program();
    mount();
    await connect();
    await waitFor(() => expect(p.current()).toBe('1'));
    fireEvent.click(screen.getByTestId('device-menu'));
    fireEvent.click(within(screen.getByTestId('device-flyout')).getByRole('button', { name: 'Disconnect' }));
    await waitFor(() => expect(p.current()).toBeNull());
    expect(screen.queryByTestId('session-lost')).toBeNull();
    expect(screen.getByTestId('device-menu-dot').dataset.status).toBe('disconnected');
    expect(sessionStorage.getItem(sessionMemoryKey)).toBeNull();
  });
});

describe('a page loaded again', () => {
  const earlierLaunch = 'bada55'.repeat(5) + '00';
  const remembered = (sessionId: string, primaryProfileIndex = 0, launch = thisLaunch) =>
    JSON.stringify({
      launch,
      sessionId,
      request: { serial, primaryStreamId: 1, primaryProfileIndex, leftProfileIndex: 1, rightProfileIndex: 2 },
    });
  afterEach(() => {
    Reflect.deleteProperty(navigator, 'locks');
  });

  /** The browser's Web Locks, where another page of the browser holds the locks `heldElsewhere` names. */
  function browserLocks(heldElsewhere: (name: string) => boolean) {
    const request = vi.fn(
      (name: string, options: { signal?: AbortSignal }, granted: (lock: unknown) => unknown): Promise<unknown> =>
        heldElsewhere(name)
          ? new Promise((_, reject) =>
              options.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
            )
          : Promise.resolve(granted({ name, mode: 'exclusive' })),
    );
    Object.defineProperty(navigator, 'locks', { value: { request }, configurable: true });
    return request;
  }

  it('takes back the session the program still runs, with its panes, and starts none', async () => {
    const p = program();
    p.running('4');
    sessionStorage.setItem(sessionMemoryKey, remembered('4'));
    sessionStorage.setItem(
      viewsMemoryKey,
      JSON.stringify({ pointCloud: false, pseudoColor: false, left: true, right: false }),
    );
    const claims = browserLocks(() => false);
    mount();
    await waitFor(() => expect(document.documentElement.dataset.liveView).toBe('resumed'));
    expect(document.documentElement.dataset.liveViewSession).toBe('4');
    // Claimed once, before it was taken up, for this launch's session 4.
    expect(claims.mock.calls.map(([name]) => name)).toEqual([expect.stringMatching(`:${thisLaunch}:4$`)]);
    expect(p.starts).toHaveLength(0);
    expect([...p.polledIds]).toEqual(['4']);
    expect(screen.getByTestId('device-menu-dot').dataset.status).toBe('connected');
    expect(screen.getAllByTestId('preview-card').map((card) => card.dataset.view)).toEqual(['left']);
  });

  it('leaves the session to another page that still shows it (a copy of the tab), and forgets it', async () => {
    const p = program();
    p.running('4');
    sessionStorage.setItem(sessionMemoryKey, remembered('4'));
    const request = browserLocks((name) => name.endsWith(`:${thisLaunch}:4`));
    mount();
    await waitFor(() => expect(document.documentElement.dataset.liveView).toBe('none'), {
      timeout: takeBackWaitMs + 5000,
    });
    expect(request).toHaveBeenCalledTimes(1);
    expect(p.starts).toHaveLength(0);
    expect(p.polledIds.size).toBe(0);
    expect(p.invoke.mock.calls.filter(([command]) => command === 'get_live_session_statistics')).toHaveLength(0);
    expect(screen.getByTestId('device-menu-dot').dataset.status).toBe('disconnected');
    expect(p.current()).toBe('4');
    expect(sessionStorage.getItem(sessionMemoryKey)).toBeNull();
  });

  it.each([
    ['the session is no longer running', null, remembered('4')],
    ['another session replaced it', '6', remembered('4')],
    ['the memory names no camera listed', '4', remembered('4').replace(serial, 'ORX0000000000000099')],
    ['the memory is not a session', '4', '{"sessionId":"04"}'],
    // Ids count from 1 in every launch: the running "4" is another client's, not the one this tab ran.
    ['the memory is of an earlier launch', '4', remembered('4', 0, earlierLaunch)],
    ['the memory names no launch', '4', remembered('4').replace(`"launch":"${thisLaunch}",`, '')],
  ])('shows no connection when %s, and forgets it', async (_, running, stored) => {
    const p = program();
    if (running) p.running(running);
    sessionStorage.setItem(sessionMemoryKey, stored);
    mount();
    await waitFor(() => expect(document.documentElement.dataset.liveView).toBe('none'));
    expect(p.starts).toHaveLength(0);
    expect(screen.getByTestId('device-menu-dot').dataset.status).toBe('disconnected');
    expect(screen.queryByTestId('session-lost')).toBeNull();
    expect(p.current()).toBe(running);
    expect(sessionStorage.getItem(sessionMemoryKey)).toBeNull();
  });
});
