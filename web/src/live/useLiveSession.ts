// The live session of the connected camera as React state: started whenever its inputs change, torn down
// before each new start and when the view goes away; statistics once a second with the derived rates.
import { useEffect, useRef, useState } from 'react';
import type { DepthRenderOptions } from '../boundary/commandTable';
import { desktopBoundary } from '../boundary/desktopBoundary';
import type { LiveSessionStatistics } from '../boundary/schemas';
import type { Preferences } from '../preferences/preferences';
import type { LiveStatus } from '../shell/useDevices';
import * as frameStore from './liveFrameStore';
import { startLiveLoops, type LiveLoops, type SessionLoss } from './liveLoop';
import { paletteFor } from './palettes';
import { claimSession, releaseSession } from './sessionClaim';
import { currentLaunch, forgetSession, rememberSession, sameRequest, type RememberedSession } from './sessionMemory';
import type { EffectiveProfiles } from './profiles';
import { createRateTracker, noRates, type Rates } from './statistics';

export const statisticsIntervalMs = 1000;

export function renderOptionsOf(p: Preferences): DepthRenderOptions {
  return {
    autoRange: p.autoDepthRange,
    minimumDepthMm: p.previewMinDistanceMm,
    maximumDepthMm: p.previewMaxDistanceMm,
    spatialFilter: p.spatialFilter,
    spatialFilterDeltaMm: p.spatialFilterDeltaMm,
    holeFilling: p.holeFilling,
    holeFillingRadius: p.holeFillingRadius,
    holeFillingDeltaMm: p.holeFillingDeltaMm,
  };
}

interface Inputs {
  serial: string | null;
  profiles: EffectiveProfiles;
  /** The selected camera is the connected one, the runtime offers preview and this is not the fixture. */
  enabled: boolean;
  reconnectCounter: number;
  preferences: Preferences;
  visibleStreams(): number[];
  setStatus(status: LiveStatus): void;
  sink(failure: unknown): void;
  /** The session ended without the page asking (another client's start, a stop elsewhere). */
  onSessionLost?(loss: SessionLoss): void;
  /**
   * A running session this page started before it was loaded again: taken up (and emptied) by the next start
   * if its request matches, instead of a new session that would end it.
   */
  resume?: { current: RememberedSession | null };
}

export function useLiveSession({
  serial,
  profiles,
  enabled,
  reconnectCounter,
  preferences,
  visibleStreams,
  setStatus,
  sink,
  onSessionLost,
  resume,
}: Inputs) {
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [statistics, setStatistics] = useState<LiveSessionStatistics | null>(null);
  const [rates, setRates] = useState<Rates>(noRates);
  const [depthRange, setDepthRange] = useState<[number, number] | null>(null);
  const loopsRef = useRef<LiveLoops | null>(null);
  // Read when each depth render is sent, so a changed setting applies to the next frame without a restart.
  const preferencesRef = useRef(preferences);
  preferencesRef.current = preferences;
  const visibleRef = useRef(visibleStreams);
  visibleRef.current = visibleStreams;
  const callbacks = useRef({ setStatus, sink, onSessionLost });
  callbacks.current = { setStatus, sink, onSessionLost };
  const resumeRef = useRef(resume);
  resumeRef.current = resume;

  const { primary, left, right } = profiles;
  // A boolean, not the last profile object: a device-list reload hands out equal profiles as new objects,
  // and an object here would restart the session (and end a recording) on every plug of any camera.
  const run = enabled && serial !== null && primary !== undefined && left !== undefined && right !== undefined;
  const primaryStreamId = primary?.streamId;
  const primaryIndex = primary?.profileIndex;
  const leftIndex = left?.profileIndex;
  const rightIndex = right?.profileIndex;

  useEffect(() => {
    if (!run || serial === null || primaryStreamId === undefined) return;
    const request = {
      serial,
      primaryStreamId,
      primaryProfileIndex: primaryIndex!,
      leftProfileIndex: leftIndex!,
      rightProfileIndex: rightIndex!,
    };
    const box = resumeRef.current;
    const resumeId = box?.current && sameRequest(box.current.request, request) ? box.current.sessionId : null;
    // A session claimed for a take-back that this start does not take up is not shown here.
    if (box?.current && resumeId === null) releaseSession(box.current.sessionId);
    if (box) box.current = null;
    let started: string | null = null;
    const letGo = () => {
      if (started === null) return;
      forgetSession(started);
      releaseSession(started);
    };
    const loops = startLiveLoops(
      request,
      {
        boundary: desktopBoundary,
        store: frameStore,
        now: () => performance.now(),
        sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
        report: (failure) => callbacks.current.sink(failure),
        setStatus: (status) => callbacks.current.setStatus(status),
        setSessionId: (id) => {
          setSessionId(id);
          setDepthRange(null);
          if (id !== null) {
            started = id;
            rememberSession({ sessionId: id, request });
            // Granted at once for a session of its own; a resumed one was claimed before it was taken up.
            const launch = currentLaunch();
            if (launch !== null) void claimSession(launch, id);
          }
        },
        onSessionLost: (loss) => {
          letGo();
          setStatistics(null);
          setRates(noRates);
          callbacks.current.onSessionLost?.(loss);
        },
        visibleStreams: () => visibleRef.current(),
        renderSettings: () => ({
          options: renderOptionsOf(preferencesRef.current),
          palette: paletteFor(preferencesRef.current.colorMap),
          paletteName: preferencesRef.current.colorMap,
        }),
        onDepthRange: (min, max) => setDepthRange([min, max]),
      },
      resumeId,
    );
    loopsRef.current = loops;
    setStatistics(null);
    setRates(noRates);
    return () => {
      loops.stop();
      loopsRef.current = null;
      letGo();
    };
  }, [run, serial, primaryStreamId, primaryIndex, leftIndex, rightIndex, reconnectCounter]);

  useEffect(() => {
    if (sessionId === null) return;
    let active = true;
    let lastWorkerError: string | null = null;
    const track = createRateTracker();
    const read = async () => {
      try {
        const reply = await desktopBoundary.getLiveSessionStatistics(sessionId);
        if (!active || reply.sessionId !== sessionId) return;
        const counts = loopsRef.current?.counts() ?? { ui: 0, perStream: new Map() };
        setRates(track(reply, counts, performance.now()));
        setStatistics(reply);
        if (reply.workerError !== null && reply.workerError !== lastWorkerError) {
          lastWorkerError = reply.workerError;
          callbacks.current.setStatus('error');
          callbacks.current.sink(new Error(reply.workerError));
        }
      } catch (failure) {
        if (active) callbacks.current.sink(failure);
      }
    };
    void read();
    const timer = window.setInterval(() => void read(), statisticsIntervalMs);
    return () => {
      active = false;
      window.clearInterval(timer);
    };
  }, [sessionId]);

  return { sessionId, statistics, rates, depthRange };
}
