// The cameras as the main view knows them: the bootstrap, the selected and the connected camera, the
// live status the connection sets, the once-a-second polling of the device-change epoch and diagnostics,
// connect, disconnect and the reconnect after a USB update.
import { useCallback, useEffect, useRef, useState } from 'react';
import { desktopBoundary } from '../boundary/desktopBoundary';
import { emptyBootstrap } from '../boundary/fixture';
import type { CorvelBootstrap, DeviceSummary, DiagnosticEntry } from '../boundary/schemas';
import type { SessionLoss } from '../live/liveLoop';
import { findAfterRestart, pollIntervalMs, pollTick, type PollMemory, type Selection } from './devicePolling';

export type LiveStatus = 'idle' | 'starting' | 'waiting' | 'streaming' | 'timeout' | 'disconnected' | 'error';

interface Options {
  sink(failure: unknown): void;
  storeDiagnostics(list: DiagnosticEntry[]): void;
  /** Called when the connected camera goes away or is disconnected: the live frames are stale. */
  onCameraGone(): void;
  stationConfigPath: string;
  memory: PollMemory;
}

export function useDevices({ sink, storeDiagnostics, onCameraGone, stationConfigPath, memory }: Options) {
  const [bootstrap, setBootstrap] = useState<CorvelBootstrap>(emptyBootstrap);
  const [loading, setLoading] = useState(true);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [selectedSerial, setSelectedSerial] = useState<string | null>(null);
  const [connectedSerial, setConnectedSerial] = useState<string | null>(null);
  const [liveStatus, setLiveStatus] = useState<LiveStatus>('idle');
  const [reconnectCounter, setReconnectCounter] = useState(0);
  // Set when the connected camera's live session ended without this page asking; Connect takes it back.
  const [lost, setLost] = useState<SessionLoss | null>(null);
  const selectionRef = useRef({ connectedSerial, selectedSerial });
  selectionRef.current = { connectedSerial, selectedSerial };
  const goneRef = useRef(onCameraGone);
  goneRef.current = onCameraGone;

  const select = useCallback((device: DeviceSummary | null) => {
    setSelectedId(device?.id ?? null);
    if (device) setSelectedSerial(device.serial);
  }, []);

  useEffect(() => {
    let alive = true;
    desktopBoundary
      .getCorvelBootstrap()
      .then((reply) => {
        if (!alive) return;
        setBootstrap(reply);
        const first = reply.devices[0] ?? null;
        setSelectedId(first?.id ?? null);
        setSelectedSerial(first?.serial ?? null);
      })
      .catch((failure) => alive && sink(failure))
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [sink]);

  const storeBootstrap = useCallback(
    (reply: CorvelBootstrap, { next, matched }: Selection) => {
      setBootstrap(reply);
      select(next);
      if (!matched) {
        // The connected camera went away: keep its serial so it is taken up again when it returns.
        goneRef.current();
        setLost(null);
        setLiveStatus(next ? 'idle' : 'disconnected');
      }
    },
    [select],
  );

  useEffect(() => {
    if (loading || bootstrap.fixture) return;
    let alive = true;
    const tick = () =>
      void pollTick({
        boundary: desktopBoundary,
        memory,
        alive: () => alive,
        selection: () => selectionRef.current,
        storeBootstrap,
        storeDiagnostics,
        sink,
      });
    tick();
    const timer = window.setInterval(tick, pollIntervalMs);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [connectedSerial, selectedSerial, loading, bootstrap.fixture, storeBootstrap, storeDiagnostics, sink, memory]);

  // A station configuration chosen earlier is loaded again when the program runs with another one.
  useEffect(() => {
    if (loading || !stationConfigPath || bootstrap.fixture) return;
    desktopBoundary
      .listStationSerialPorts()
      .then((reply) => {
        if (reply.ok && reply.result.configPath !== stationConfigPath) {
          return desktopBoundary.loadStationConfig(stationConfigPath);
        }
        return undefined;
      })
      .catch(() => {});
  }, [stationConfigPath, bootstrap.fixture, loading]);

  /** Connects `device`; also the camera whose live session this page takes back after it was loaded again. */
  const resumeConnection = useCallback(
    (device: DeviceSummary) => {
      setLost(null);
      setConnectedSerial(device.serial);
      select(device);
      setLiveStatus('idle');
    },
    [select],
  );

  const connect = (id: string) => {
    const device = bootstrap.devices.find((candidate) => candidate.id === id);
    if (!device) return;
    // The same camera again after its session was lost: nothing else changes, so the count starts it anew.
    if (lost !== null && device.serial === connectedSerial) setReconnectCounter((count) => count + 1);
    resumeConnection(device);
  };

  const disconnect = () => {
    setConnectedSerial(null);
    goneRef.current();
    setLost(null);
    setLiveStatus('idle');
  };

  const reconnect = useCallback(
    async (serial: string): Promise<boolean> => {
      if (bootstrap.fixture) return true;
      try {
        const found = await findAfterRestart(desktopBoundary, serial);
        if (!found) return false;
        setBootstrap(found.bootstrap);
        select(found.device);
        setConnectedSerial(serial);
        setLost(null);
        setLiveStatus('idle');
        setReconnectCounter((count) => count + 1);
        return true;
      } catch (failure) {
        sink(failure);
        return false;
      }
    },
    [bootstrap.fixture, select, sink],
  );

  const selectedDevice = bootstrap.devices.find((device) => device.id === selectedId) ?? null;
  const connected = connectedSerial !== null && selectedDevice?.serial === connectedSerial;

  return {
    bootstrap,
    clearBootstrapDiagnostics: useCallback(() => setBootstrap((current) => ({ ...current, diagnostics: [] })), []),
    loading,
    selectedDevice,
    connectedSerial,
    connected,
    lost: connected ? lost : null,
    setLost,
    resumeConnection,
    liveStatus,
    setLiveStatus,
    reconnectCounter,
    connect,
    disconnect,
    reconnect,
  };
}
