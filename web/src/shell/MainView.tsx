// The main view: title bar, rail, workspace and inspector around the state of the camera connection.
// It bootstraps once, polls the device-change epoch and the diagnostics every second, keeps the selected
// and the connected camera, and turns every failure into a log entry through its error sink.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Aperture, Loader2, ScanLine } from 'lucide-react';
import { desktopBoundary, setPathPrompter } from '../boundary/desktopBoundary';
import { emptyBootstrap } from '../boundary/fixture';
import type { CorvelBootstrap, DeviceSummary, DiagnosticEntry, StreamProfileSummary } from '../boundary/schemas';
import { DiagnosticsPanel } from '../diagnostics/DiagnosticsPanel';
import { InterimPointCloudWorkspace } from '../pointCloud/InterimPointCloudWorkspace';
import { appendLocal, buildLogList, failureEntry, noticeEntry } from '../diagnostics/logList';
import { hostBridge } from '../host/shim';
import { resolveLocale } from '../i18n';
import { savePreferences, updatePreferences, type Preferences } from '../preferences/preferences';
import { DeviceFlyout } from './DeviceFlyout';
import {
  chooseSelection,
  createPollMemory,
  findAfterRestart,
  pollIntervalMs,
  pollTick,
  type Selection,
} from './devicePolling';
import { ShellContext, type ShellOperations } from './ShellContext';
import { Inspector } from './Inspector';
import { PathPrompt, type PendingPrompt } from './PathPrompt';
import { Tip } from './Tip';
import { TitleBar } from './TitleBar';

export type LiveStatus = 'idle' | 'starting' | 'waiting' | 'streaming' | 'disconnected' | 'error';

/** The profiles a live view would use: a previewable depth (or pseudo colour) primary and both infrared streams. */
export function previewProfiles(profiles: StreamProfileSummary[], serial: string) {
  const own = profiles.filter((profile) => profile.deviceSerial === serial && profile.previewSupport.supported);
  const primary = own.find((profile) => profile.streamId === 1) ?? own.find((profile) => profile.streamId === 4);
  const left = own.find((profile) => profile.streamId === 2);
  const right = own.find((profile) => profile.streamId === 3);
  return primary && left && right ? { primary, left, right } : null;
}

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
}

interface Props {
  initialPreferences: Preferences;
}

export function MainView({ initialPreferences }: Props) {
  const { t, i18n } = useTranslation();
  const [preferences, setPreferences] = useState(initialPreferences);
  const [bootstrap, setBootstrap] = useState<CorvelBootstrap>(emptyBootstrap);
  const [loading, setLoading] = useState(true);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [selectedSerial, setSelectedSerial] = useState<string | null>(null);
  const [connectedSerial, setConnectedSerial] = useState<string | null>(null);
  const [liveStatus, setLiveStatus] = useState<LiveStatus>('idle');
  const [reconnectCounter, setReconnectCounter] = useState(0);
  const [polledDiagnostics, setPolledDiagnostics] = useState<DiagnosticEntry[]>([]);
  const [notices, setNotices] = useState<DiagnosticEntry[]>([]);
  const [logsUnlocked, setLogsUnlocked] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [pendingPrompt, setPendingPrompt] = useState<PendingPrompt | null>(null);
  const [systemDark, setSystemDark] = useState(systemPrefersDark);
  const memory = useRef(createPollMemory());
  const missingCommands = useRef(new Set<string>());
  const selectionRef = useRef({ connectedSerial, selectedSerial });
  selectionRef.current = { connectedSerial, selectedSerial };
  const runtime = hostBridge() !== undefined;

  const sink = useCallback((failure: unknown) => {
    const entry = failureEntry(failure, new Date(), missingCommands.current);
    if (entry) setNotices((list) => appendLocal(list, entry));
  }, []);

  const notice = useCallback((text: string) => setNotices((list) => appendLocal(list, noticeEntry(text))), []);

  const update = useCallback((patch: Partial<Omit<Preferences, 'version'>>) => {
    setPreferences((current) => updatePreferences(current, patch));
  }, []);

  // The whole record is stored after the first render (so a migrated record is written as the current
  // version at once) and after every change.
  useEffect(() => {
    savePreferences(preferences);
  }, [preferences]);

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
        memory: memory.current,
        alive: () => alive,
        selection: () => selectionRef.current,
        storeBootstrap,
        storeDiagnostics: setPolledDiagnostics,
        sink,
      });
    tick();
    const timer = window.setInterval(tick, pollIntervalMs);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [connectedSerial, selectedSerial, loading, bootstrap.fixture, storeBootstrap, sink]);

  useEffect(() => {
    const path = preferences.stationConfigPath;
    if (loading || !path || bootstrap.fixture) return;
    desktopBoundary
      .listStationSerialPorts()
      .then((reply) => {
        if (reply.ok && reply.result.configPath !== path) return desktopBoundary.loadStationConfig(path);
        return undefined;
      })
      .catch(() => {});
  }, [preferences.stationConfigPath, bootstrap.fixture, loading]);

  // Theme: the stored choice, or the system's while the choice is "system".
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia('(prefers-color-scheme: dark)');
    const onChange = () => setSystemDark(query.matches);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);
  const resolvedTheme = preferences.theme === 'system' ? (systemDark ? 'dark' : 'light') : preferences.theme;
  useEffect(() => {
    const root = document.documentElement;
    root.classList.toggle('dark', resolvedTheme === 'dark');
    root.style.colorScheme = resolvedTheme;
  }, [resolvedTheme]);

  // Language: the translator starts in English; switch to the stored choice after the first render.
  const locale = resolveLocale(preferences.locale, navigator.language);
  useEffect(() => {
    if (i18n.language !== locale) void i18n.changeLanguage(locale);
    document.documentElement.lang = locale;
  }, [locale, i18n]);

  // In a browser there is no native save dialog: ask for the path in the page.
  useEffect(() => {
    setPathPrompter((options) => new Promise((resolve) => setPendingPrompt({ options, resolve })));
    return () => setPathPrompter(undefined);
  }, []);

  const selectedDevice = bootstrap.devices.find((device) => device.id === selectedId) ?? null;
  const connected = connectedSerial !== null && selectedDevice?.serial === connectedSerial;
  const connecting = connected && (liveStatus === 'starting' || liveStatus === 'waiting');
  const previewAvailable =
    selectedDevice !== null &&
    previewProfiles(bootstrap.profiles, selectedDevice.serial) !== null &&
    bootstrap.runtimeCapabilities.preview &&
    !bootstrap.fixture;

  const logList = useMemo(
    () => buildLogList(bootstrap.diagnostics, polledDiagnostics, notices),
    [bootstrap.diagnostics, polledDiagnostics, notices],
  );

  const connect = (id: string) => {
    const device = bootstrap.devices.find((candidate) => candidate.id === id);
    if (!device) return;
    setConnectedSerial(device.serial);
    select(device);
    setLiveStatus('idle');
  };
  const disconnect = () => {
    setConnectedSerial(null);
    setLiveStatus('idle');
  };

  const clearLogs = async () => {
    memory.current.clearGeneration += 1;
    try {
      await desktopBoundary.clearDiagnostics();
      setBootstrap((current) => ({ ...current, diagnostics: [] }));
      setPolledDiagnostics([]);
      setNotices([]);
    } catch (failure) {
      sink(failure);
    }
  };

  const exportLogs = async () => {
    setExporting(true);
    try {
      await desktopBoundary.chooseDiagnosticsExport();
    } catch (failure) {
      sink(failure);
    } finally {
      setExporting(false);
    }
  };

  const unlockLogs = useCallback(() => {
    setLogsUnlocked(true);
    update({ logsOpen: true });
  }, [update]);

  const reconnect = useCallback(
    async (serial: string): Promise<boolean> => {
      if (bootstrap.fixture) return true;
      try {
        const found = await findAfterRestart(desktopBoundary, serial);
        if (!found) return false;
        setBootstrap(found.bootstrap);
        select(found.device);
        setConnectedSerial(serial);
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

  const shell = useMemo<ShellOperations>(
    () => ({ sink, notice, reconnect, unlockLogs, updatePreferences: update, preferences, reconnectCounter }),
    [sink, notice, reconnect, unlockLogs, update, preferences, reconnectCounter],
  );

  let empty: { title: string; hint: string } | null = null;
  if (loading) empty = { title: t('app.initializing'), hint: '—' };
  else if (!bootstrap.fixture && !connected) {
    if (bootstrap.devices.length === 0) empty = { title: t('device.noDevice'), hint: t('device.noDeviceUvcHint') };
    else if (selectedDevice && !previewAvailable) empty = { title: t('connection.disconnected'), hint: t('connection.needsProfiles') };
    else empty = { title: t('connection.disconnected'), hint: t('connection.hint') };
  } else if (!bootstrap.fixture && connected && !previewAvailable) {
    empty = { title: t('connection.connected'), hint: t('connection.connectedNoProfiles') };
  } else if (!(connected && previewAvailable)) {
    empty = { title: t('workspace.status'), hint: bootstrap.fixture ? t('workspace.statusHint') : t('workspace.unavailableHint') };
  }

  return (
    <ShellContext.Provider value={shell}>
      <div data-testid="corvel-shell" className="grid h-screen grid-rows-[52px_1fr] bg-stone-100 text-stone-900 dark:bg-stone-950 dark:text-stone-100">
        <TitleBar
          runtime={runtime}
          localeChoice={preferences.locale}
          onLocale={(choice) => update({ locale: choice })}
          resolvedTheme={resolvedTheme}
          onTheme={(theme) => update({ theme })}
          sink={sink}
          flyout={
            <DeviceFlyout
              devices={bootstrap.devices}
              connectedSerial={connectedSerial}
              connected={connected}
              connecting={connecting}
              onConnect={connect}
              onDisconnect={disconnect}
            />
          }
        />
        <div data-testid="corvel-body" className="relative grid min-h-0 grid-cols-[68px_1fr_336px] max-[1050px]:grid-cols-[68px_1fr_292px]">
          <nav data-testid="device-rail" aria-label={t('nav.title')} className="flex flex-col items-center gap-2 border-r border-stone-200 bg-stone-50 py-3 dark:border-stone-800 dark:bg-stone-950">
            <Tip label={t('nav.corvel')}>
              <button
                type="button"
                aria-pressed="true"
                aria-label={t('nav.corvel')}
                className="flex size-11 items-center justify-center rounded-xl bg-teal-700 text-white shadow-sm"
              >
                <Aperture className="size-5" />
              </button>
            </Tip>
          </nav>
          <main id="main-content" data-testid="workspace" className="flex min-h-0 min-w-0 flex-col gap-3 p-4">
            <div className="flex items-center justify-between">
              <h1 className="text-lg font-semibold tracking-tight" data-testid="workspace-heading">
                {selectedDevice ? t('device.friendlyName') : t('nav.corvel')}
              </h1>
              {selectedDevice && (
                <span className="rounded-full border border-stone-200 bg-white px-3 py-1 font-mono text-xs text-stone-600 dark:border-stone-800 dark:bg-stone-900 dark:text-stone-300">
                  {selectedDevice.serial}
                </span>
              )}
            </div>
            <div className="flex min-h-0 flex-1 flex-col">
              {empty ? (
                <div data-testid="workspace-empty" className="flex flex-1 flex-col items-center justify-center rounded-2xl border border-dashed border-stone-300 bg-white/60 p-8 text-center dark:border-stone-700 dark:bg-stone-900/40">
                  <ScanLine className="size-10 text-stone-400" aria-hidden="true" />
                  <p className="mt-4 text-base font-medium text-stone-800 dark:text-stone-100">{empty.title}</p>
                  <p className="mt-1 max-w-md text-sm text-stone-500 dark:text-stone-400">{empty.hint}</p>
                </div>
              ) : (
                <InterimPointCloudWorkspace
                  serial={connectedSerial ?? ''}
                  profiles={selectedDevice ? previewProfiles(bootstrap.profiles, selectedDevice.serial) : null}
                  onError={sink}
                />
              )}
            </div>
            {logsUnlocked && (
              <DiagnosticsPanel
                entries={logList}
                open={preferences.logsOpen}
                onOpenChange={(open) => update({ logsOpen: open })}
                onClear={() => void clearLogs()}
                onExport={() => void exportLogs()}
                exporting={exporting}
              />
            )}
          </main>
          <Inspector device={selectedDevice} runtime={runtime} connected={connected} onUnlockLogs={unlockLogs} />
          {loading && (
            <div data-testid="loading-overlay" role="status" className="absolute inset-0 z-30 flex flex-col items-center justify-center gap-3 bg-stone-100 dark:bg-stone-950">
              <Loader2 className="size-8 animate-spin text-teal-600" aria-hidden="true" />
              <p className="text-xs font-semibold tracking-[0.2em] text-stone-600 dark:text-stone-300">{t('app.initializing')}</p>
            </div>
          )}
        </div>
        {pendingPrompt && <PathPrompt pending={pendingPrompt} onDone={() => setPendingPrompt(null)} />}
      </div>
    </ShellContext.Provider>
  );
}

export { chooseSelection };
