// The live session hook against device-list reloads: the session restarts only when what it streams
// changes, never because a reload handed out equal profiles as new objects.
import { cleanup, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import bootstrapSim from '../__fixtures__/bootstrap-sim.json';
import type { StreamProfileSummary } from '../boundary/schemas';
import { defaultPreferences } from '../preferences/preferences';
import { startLiveLoops } from './liveLoop';
import { effectiveProfiles } from './profiles';
import { useLiveSession } from './useLiveSession';

vi.mock('./liveLoop', () => ({ startLiveLoops: vi.fn() }));

afterEach(cleanup);

const serial = 'ORX0000000000000001';
/** The profiles as one bootstrap answer gives them: every reload parses fresh objects. */
const reloadProfiles = () =>
  effectiveProfiles(structuredClone(bootstrapSim.profiles as unknown as StreamProfileSummary[]), {
    primary: null,
    left: null,
    right: null,
  });

function mount() {
  const stops: ReturnType<typeof vi.fn>[] = [];
  vi.mocked(startLiveLoops).mockReset();
  vi.mocked(startLiveLoops).mockImplementation(() => {
    const stop = vi.fn();
    stops.push(stop);
    return { stop, counts: () => ({ ui: 0, perStream: new Map() }), done: Promise.resolve() };
  });
  const preferences = defaultPreferences();
  const props = {
    serial,
    profiles: reloadProfiles(),
    enabled: true,
    reconnectCounter: 0,
    preferences,
    visibleStreams: () => [],
    setStatus: () => {},
    sink: () => {},
  };
  const hook = renderHook((p: typeof props) => useLiveSession(p), { initialProps: props });
  return { hook, props, stops };
}

describe('useLiveSession across device-list reloads', () => {
  it('keeps the running session when a reload brings equal profiles', () => {
    const { hook, props, stops } = mount();
    expect(startLiveLoops).toHaveBeenCalledTimes(1);
    for (let reload = 0; reload < 3; reload += 1) hook.rerender({ ...props, profiles: reloadProfiles() });
    expect(startLiveLoops).toHaveBeenCalledTimes(1);
    expect(stops[0]).not.toHaveBeenCalled();
  });

  it.each([
    ['the camera is disconnected', { enabled: false }, 0],
    ['the user reconnects', { reconnectCounter: 1 }, 1],
    ['the left eye loses its profile', { profiles: { ...reloadProfiles(), left: undefined } }, 0],
  ])('stops the session when %s', (_, change, restarts) => {
    const { hook, props, stops } = mount();
    hook.rerender({ ...props, ...change });
    expect(stops[0]).toHaveBeenCalledTimes(1);
    expect(startLiveLoops).toHaveBeenCalledTimes(1 + restarts);
  });
});
