// The main view: title bar, rail, workspace and inspector around the camera connection. The state lives in
// hooks (preferences, appearance, logs, devices); this file only wires them to the components.
import { useCallback, useMemo, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import type { StreamProfileSummary } from '../boundary/schemas';
import { DiagnosticsPanel } from '../diagnostics/DiagnosticsPanel';
import { InterimPointCloudWorkspace } from '../pointCloud/InterimPointCloudWorkspace';
import { buildLogList } from '../diagnostics/logList';
import { hostBridge } from '../host/shim';
import type { Preferences } from '../preferences/preferences';
import { DeviceFlyout } from './DeviceFlyout';
import { chooseSelection, createPollMemory } from './devicePolling';
import { Inspector } from './Inspector';
import { LoadingOverlay } from './LoadingOverlay';
import { PathPrompt } from './PathPrompt';
import { Rail } from './Rail';
import { ShellContext, type ShellOperations } from './ShellContext';
import { TitleBar } from './TitleBar';
import { useLocale, useTheme } from './useAppearance';
import { useDevices } from './useDevices';
import { useLogs } from './useLogs';
import { usePathPrompt } from './usePathPrompt';
import { usePreferencesState } from './usePreferencesState';
import { WorkspaceEmpty, emptyState } from './WorkspaceEmpty';

export type { LiveStatus } from './useDevices';

/** The profiles a live view would use: a previewable depth (or pseudo colour) primary and both infrared streams. */
export function previewProfiles(profiles: StreamProfileSummary[], serial: string) {
  const own = profiles.filter((profile) => profile.deviceSerial === serial && profile.previewSupport.supported);
  const primary = own.find((profile) => profile.streamId === 1) ?? own.find((profile) => profile.streamId === 4);
  const left = own.find((profile) => profile.streamId === 2);
  const right = own.find((profile) => profile.streamId === 3);
  return primary && left && right ? { primary, left, right } : null;
}

interface Props {
  initialPreferences: Preferences;
}

export function MainView({ initialPreferences }: Props) {
  const { t } = useTranslation();
  const { preferences, update } = usePreferencesState(initialPreferences);
  const resolvedTheme = useTheme(preferences.theme);
  useLocale(preferences.locale);
  const prompt = usePathPrompt();
  const memory = useRef(createPollMemory()).current;
  const logs = useLogs(memory);
  const devices = useDevices({
    sink: logs.sink,
    storeDiagnostics: logs.storePolled,
    onCameraGone: () => {},
    stationConfigPath: preferences.stationConfigPath,
    memory,
  });
  const runtime = hostBridge() !== undefined;
  const { bootstrap, selectedDevice, connected, liveStatus } = devices;

  const logList = useMemo(
    () => buildLogList(bootstrap.diagnostics, logs.polled, logs.notices),
    [bootstrap.diagnostics, logs.polled, logs.notices],
  );

  const { unlock } = logs;
  const unlockLogs = useCallback(() => {
    unlock();
    update({ logsOpen: true });
  }, [unlock, update]);

  const shell = useMemo<ShellOperations>(
    () => ({
      sink: logs.sink,
      notice: logs.notice,
      reconnect: devices.reconnect,
      unlockLogs,
      updatePreferences: update,
      preferences,
      reconnectCounter: devices.reconnectCounter,
    }),
    [logs.sink, logs.notice, devices.reconnect, unlockLogs, update, preferences, devices.reconnectCounter],
  );

  const previewAvailable =
    selectedDevice !== null &&
    previewProfiles(bootstrap.profiles, selectedDevice.serial) !== null &&
    bootstrap.runtimeCapabilities.preview &&
    !bootstrap.fixture;
  const empty = emptyState(
    {
      loading: devices.loading,
      fixture: bootstrap.fixture,
      connected,
      previewAvailable,
      hasDevices: bootstrap.devices.length > 0,
      hasSelection: selectedDevice !== null,
    },
    t,
  );

  return (
    <ShellContext.Provider value={shell}>
      <div
        data-testid="corvel-shell"
        className="grid h-screen grid-rows-[52px_1fr] bg-stone-100 text-stone-900 dark:bg-stone-950 dark:text-stone-100"
      >
        <TitleBar
          runtime={runtime}
          localeChoice={preferences.locale}
          onLocale={(choice) => update({ locale: choice })}
          resolvedTheme={resolvedTheme}
          onTheme={(theme) => update({ theme })}
          sink={logs.sink}
          flyout={
            <DeviceFlyout
              devices={bootstrap.devices}
              connectedSerial={devices.connectedSerial}
              connected={connected}
              connecting={connected && (liveStatus === 'starting' || liveStatus === 'waiting')}
              onConnect={devices.connect}
              onDisconnect={devices.disconnect}
            />
          }
        />
        <div
          data-testid="corvel-body"
          className="relative grid min-h-0 grid-cols-[68px_1fr_336px] max-[1050px]:grid-cols-[68px_1fr_292px]"
        >
          <Rail />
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
                <WorkspaceEmpty title={empty.title} hint={empty.hint} />
              ) : (
                <InterimPointCloudWorkspace
                  serial={devices.connectedSerial ?? ''}
                  profiles={selectedDevice ? previewProfiles(bootstrap.profiles, selectedDevice.serial) : null}
                  onError={logs.sink}
                />
              )}
            </div>
            {logs.unlocked && (
              <DiagnosticsPanel
                entries={logList}
                open={preferences.logsOpen}
                onOpenChange={(open) => update({ logsOpen: open })}
                onClear={() => void logs.clear(devices.clearBootstrapDiagnostics)}
                onExport={() => void logs.exportBundle()}
                exporting={logs.exporting}
              />
            )}
          </main>
          <Inspector device={selectedDevice} runtime={runtime} connected={connected} onUnlockLogs={unlockLogs} />
          {devices.loading && <LoadingOverlay />}
        </div>
        {prompt.pending && <PathPrompt pending={prompt.pending} onDone={prompt.done} />}
      </div>
    </ShellContext.Provider>
  );
}

export { chooseSelection };
