// The main view: title bar, rail, workspace and inspector around the camera connection. The state lives in
// hooks (preferences, appearance, logs, devices); this file only wires them to the components.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { DiagnosticsPanel } from '../diagnostics/DiagnosticsPanel';
import { buildLogList } from '../diagnostics/logList';
import { hostBridge } from '../host/shim';
import type { Preferences } from '../preferences/preferences';
import { CaptureControls } from '../capture/CaptureControls';
import { DeviceInfoPanel } from '../device/DeviceInfoPanel';
import { ExposurePanel } from '../exposure/ExposurePanel';
import { clearLiveFrames } from '../live/liveFrameStore';
import { effectiveProfiles, type ProfileChoice } from '../live/profiles';
import { isSessionGone } from '../live/liveLoop';
import { claimSession, releaseSession, takeBackWaitMs } from '../live/sessionClaim';
import {
  forgetSession,
  rememberedSession,
  rememberedViews,
  rememberViews,
  type RememberedSession,
} from '../live/sessionMemory';
import { useLiveSession } from '../live/useLiveSession';
import { desktopBoundary } from '../boundary/desktopBoundary';
import { ImagesSection } from '../workspace/ImagesSection';
import { PreviewWorkspace } from '../workspace/PreviewWorkspace';
import { useWorkspaceViews, type ViewId } from '../workspace/useWorkspaceViews';
import '../workspace/livePointCloudPane';
import { DeviceFlyout } from './DeviceFlyout';
import { chooseSelection, createPollMemory } from './devicePolling';
import { Inspector } from './SideSections';
import { LoadingOverlay } from './LoadingOverlay';
import { PathPrompt } from './PathPrompt';
import { SessionLost } from './SessionLost';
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

/** What a page loaded again did about the live view it had, for the window's console and for tests. */
export type LiveViewTakeBack = { outcome: 'resumed'; sessionId: string } | { outcome: 'none' };
export const liveViewEvent = 'orx-live-view';

function announceLiveView(result: LiveViewTakeBack) {
  const root = document.documentElement;
  root.dataset.liveView = result.outcome;
  if (result.outcome === 'resumed') {
    root.dataset.liveViewSession = result.sessionId;
    console.info(`[page] took its live view back: session ${result.sessionId}`);
  }
  window.dispatchEvent(new CustomEvent(liveViewEvent, { detail: result }));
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
    onCameraGone: clearLiveFrames,
    stationConfigPath: preferences.stationConfigPath,
    memory,
  });
  const runtime = hostBridge() !== undefined;
  const { bootstrap, selectedDevice, connected, liveStatus, lost } = devices;
  // Read before this page's own views are remembered over them.
  const [viewsBefore] = useState(rememberedViews);
  const resume = useRef<{ current: RememberedSession | null }>({ current: null }).current;
  const resuming = useRef<string | null>(null);
  const takeBackChecked = useRef(false);
  const connectedRef = useRef(devices.connectedSerial);
  connectedRef.current = devices.connectedSerial;

  const deviceProfiles = useMemo(
    () =>
      selectedDevice ? bootstrap.profiles.filter((profile) => profile.deviceSerial === selectedDevice.serial) : [],
    [bootstrap.profiles, selectedDevice],
  );
  const [remembered, setRemembered] = useState<ProfileChoice>({ primary: null, left: null, right: null });
  const effective = effectiveProfiles(deviceProfiles, remembered);
  const effectiveIndices = {
    primary: effective.primary?.profileIndex ?? null,
    left: effective.left?.profileIndex ?? null,
    right: effective.right?.profileIndex ?? null,
  };
  useEffect(() => {
    setRemembered((current) =>
      current.primary === effectiveIndices.primary &&
      current.left === effectiveIndices.left &&
      current.right === effectiveIndices.right
        ? current
        : effectiveIndices,
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [effectiveIndices.primary, effectiveIndices.left, effectiveIndices.right]);
  const primaryStreamId = effective.primary?.streamId ?? 1;
  const views = useWorkspaceViews(primaryStreamId);
  useEffect(() => rememberViews(views.visible), [views.visible]);

  // A page loaded again (its web process died, or a reload) takes back the live session it was running, if
  // the program still runs it: the same camera, profiles and panes, without a new start that would end it.
  // Only a session of this launch is remembered, and only the one page that claims it takes it back.
  const { resumeConnection } = devices;
  const setVisibleViews = views.setVisible;
  const { sink } = logs;
  useEffect(() => {
    if (devices.loading || takeBackChecked.current) return;
    takeBackChecked.current = true;
    const remembered = bootstrap.fixture ? null : rememberedSession();
    const device = remembered && bootstrap.devices.find((candidate) => candidate.serial === remembered.request.serial);
    if (!remembered || !device) {
      forgetSession();
      announceLiveView({ outcome: 'none' });
      return;
    }
    const { launch, sessionId } = remembered;
    const leave = (failure?: unknown) => {
      releaseSession(sessionId);
      forgetSession(sessionId);
      if (failure !== undefined && !isSessionGone(failure)) sink(failure);
      announceLiveView({ outcome: 'none' });
    };
    void (async () => {
      // Another page still showing it (this tab's copy, or the tab it was copied from) keeps it.
      if (!(await claimSession(launch, sessionId, takeBackWaitMs))) return leave();
      try {
        await desktopBoundary.getLiveSessionStatistics(sessionId);
      } catch (failure) {
        return leave(failure);
      }
      // The person connected a camera meanwhile: that choice stands.
      if (connectedRef.current !== null) {
        releaseSession(sessionId);
        return announceLiveView({ outcome: 'none' });
      }
      resume.current = remembered;
      resuming.current = sessionId;
      const { primaryProfileIndex, leftProfileIndex, rightProfileIndex } = remembered.request;
      setRemembered({ primary: primaryProfileIndex, left: leftProfileIndex, right: rightProfileIndex });
      if (viewsBefore)
        for (const [view, on] of Object.entries(viewsBefore)) if (on) setVisibleViews(view as ViewId, true);
      resumeConnection(device);
    })();
  }, [devices.loading, bootstrap, resume, viewsBefore, resumeConnection, setVisibleViews, sink]);

  const previewAvailableNow =
    selectedDevice !== null &&
    effective.primary !== undefined &&
    effective.left !== undefined &&
    effective.right !== undefined &&
    bootstrap.runtimeCapabilities.preview &&
    !bootstrap.fixture;
  const live = useLiveSession({
    serial: selectedDevice?.serial ?? null,
    profiles: effective,
    enabled: connected && previewAvailableNow,
    reconnectCounter: devices.reconnectCounter,
    preferences,
    visibleStreams: views.visibleStreams,
    setStatus: devices.setLiveStatus,
    sink: logs.sink,
    onSessionLost: devices.setLost,
    resume,
  });
  useEffect(() => {
    if (resuming.current === null) return;
    if (liveStatus === 'streaming' && live.sessionId === resuming.current) {
      resuming.current = null;
      announceLiveView({ outcome: 'resumed', sessionId: live.sessionId });
    } else if (liveStatus === 'error' || liveStatus === 'disconnected' || lost !== null) {
      resuming.current = null;
      announceLiveView({ outcome: 'none' });
    }
  }, [liveStatus, live.sessionId, lost]);
  const listed: Record<ViewId, boolean> = {
    pseudoColor: effective.primary?.previewSupport.supported === true,
    left: effective.left !== undefined,
    right: effective.right !== undefined,
    pointCloud: effective.primary?.streamId === 1 && effective.primary.pointCloudSupport.supported,
  };
  const recordingSupported =
    bootstrap.runtimeCapabilities.recording && effective.primary?.recordSupport.supported === true;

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

  const previewAvailable = previewAvailableNow;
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
              lost={lost}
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
              {selectedDevice && connected && previewAvailable && (
                <CaptureControls
                  key={live.sessionId ?? 'no-session'}
                  sessionId={live.sessionId}
                  serial={selectedDevice.serial}
                  recordingSupported={recordingSupported}
                  unavailableReason={t(
                    lost === 'takenOver'
                      ? 'capture.sessionTakenOver'
                      : lost === 'ended'
                        ? 'capture.sessionEnded'
                        : 'capture.noSession',
                  )}
                  onError={logs.sink}
                />
              )}
              {selectedDevice && (
                <span className="rounded-full border border-stone-200 bg-white px-3 py-1 font-mono text-xs text-stone-600 dark:border-stone-800 dark:bg-stone-900 dark:text-stone-300">
                  {selectedDevice.serial}
                </span>
              )}
            </div>
            <div className="flex min-h-0 flex-1 flex-col">
              {empty ? (
                <WorkspaceEmpty title={empty.title} hint={empty.hint} />
              ) : lost && selectedDevice ? (
                <SessionLost loss={lost} onConnect={() => devices.connect(selectedDevice.id)} />
              ) : (
                <PreviewWorkspace
                  profiles={effective}
                  visible={views.visible}
                  focused={views.focused}
                  onFocus={views.setFocused}
                  onClose={(view) => views.setVisible(view, false)}
                  layouts={views.layouts}
                  liveStatus={liveStatus}
                  statistics={live.statistics}
                  rates={live.rates}
                  sessionId={live.sessionId}
                  workerError={live.statistics?.workerError ?? null}
                  colorMap={preferences.colorMap}
                  baselineMm={preferences.accuracyBaselineMm}
                  onBaseline={(mm) => update({ accuracyBaselineMm: mm })}
                  onError={logs.sink}
                  onNotice={logs.notice}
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
          <Inspector
            images={
              <ImagesSection
                deviceProfiles={deviceProfiles}
                capabilitiesKnown={!devices.loading}
                previewAvailable={previewAvailable}
                hasDevice={selectedDevice !== null}
                effective={effective}
                onProfile={(which, index) => setRemembered((current) => ({ ...current, [which]: index }))}
                listed={listed}
                visible={views.visible}
                onVisible={views.setVisible}
                preferences={preferences}
                update={update}
                depthRange={live.depthRange}
              />
            }
            exposure={
              <ExposurePanel
                serial={selectedDevice?.serial ?? null}
                runtime={runtime}
                stored={preferences.exposure}
                onStore={(exposure) => update({ exposure })}
              />
            }
            deviceInfo={
              <DeviceInfoPanel device={selectedDevice} reconnect={devices.reconnect} onUnlockLogs={unlockLogs} />
            }
          />
          {devices.loading && <LoadingOverlay />}
        </div>
        {prompt.pending && <PathPrompt pending={prompt.pending} onDone={prompt.done} />}
      </div>
    </ShellContext.Provider>
  );
}

export { chooseSelection };
