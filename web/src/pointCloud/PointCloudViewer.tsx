// The point-cloud pane's content: fetches the cloud of the newest frame set at the chosen pace, prepares it
// in the worker and draws it with three.js (in a drawing worker where the browser can); pause, single step,
// camera reset and PLY export on its toolbar.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Camera, Download, Pause, Play, StepForward } from 'lucide-react';
import { desktopBoundary } from '../boundary/desktopBoundary';
import { wantsAutoFit } from './fit';
import { RateMeter, type FeedInputs } from './feed';
import { createFeedWorker, openCloudFeed, type CloudFeed } from './feedClient';
import { pagePointCloudView, type KeptPointCloudView } from './keptView';
import { WorkerPointCloudScene, type PointCloudView } from './scene';
import { clipRangeValid, type PointCloudSettings } from './settings';

export interface PointCloudViewerProps {
  sessionId: string | null;
  frameSetId: string | null;
  settings: PointCloudSettings;
  onError: (failure: unknown) => void;
  /** The measured rate for the pane's telemetry: null without a session, "0.0" while paused. */
  onRate?: (rate: string | null) => void;
  /** The newest frame set of the session at this moment, read when a request starts. */
  newestFrameSetId?: (sessionId: string) => string | null;
  /** Calls the listener whenever the frame store changes; answers the function that stops it. */
  subscribeFrames?: (listener: () => void) => () => void;
  /** Where the pane's view comes from: the page's own, kept for the page's life. */
  keptView?: KeptPointCloudView;
}

interface Exported {
  path: string;
  frameSetId: string;
  pointCount: number;
}

const toolButton =
  'inline-flex items-center gap-1 rounded-md px-2 py-1 text-xs text-sky-100 hover:bg-white/10 disabled:cursor-not-allowed disabled:opacity-40';

export function PointCloudViewer({
  sessionId,
  frameSetId,
  settings,
  onError,
  onRate,
  newestFrameSetId,
  subscribeFrames,
  keptView = pagePointCloudView,
}: PointCloudViewerProps) {
  const { t } = useTranslation();
  const rootRef = useRef<HTMLDivElement>(null);
  const canvasHostRef = useRef<HTMLDivElement>(null);
  const sceneRef = useRef<PointCloudView | null>(null);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const feedRef = useRef<CloudFeed | null>(null);
  const sessionRef = useRef(sessionId);
  sessionRef.current = sessionId;
  const pausedRef = useRef(false);
  const fittedSession = useRef<string | null>(null);
  const onErrorRef = useRef(onError);
  onErrorRef.current = onError;
  const onRateRef = useRef(onRate);
  onRateRef.current = onRate;
  const newestRef = useRef(newestFrameSetId);
  newestRef.current = newestFrameSetId;
  const [webglFailure, setWebglFailure] = useState<string | null>(null);
  const [paused, setPaused] = useState(false);
  pausedRef.current = paused;
  const [singleFrameCounter, setSingleFrameCounter] = useState(0);
  const [decoded, setDecoded] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [exported, setExported] = useState<Exported | null>(null);
  const clipValid = clipRangeValid(settings);

  // The request feed lives as long as the pane; the view it draws into is the page's, lent to the pane.
  useEffect(() => {
    const host = canvasHostRef.current;
    if (!host) return;
    const failed = (failure: unknown) =>
      setWebglFailure(failure instanceof Error ? failure.message || 'WebGL unavailable' : String(failure));
    try {
      sceneRef.current = keptView.attach(
        host,
        () => settingsRef.current.pointSize,
        (view, failure) => {
          sceneRef.current = view;
          feedRef.current?.moveToPage();
          if (!view) {
            failed(failure);
            return;
          }
          view.setAxesVisible(settingsRef.current.axesVisible);
          view.setGridVisible(settingsRef.current.gridVisible);
          view.resize(host.clientWidth, host.clientHeight);
        },
      );
    } catch (failure) {
      failed(failure);
      return;
    }
    sceneRef.current.onDrawn = (points) => {
      if (rootRef.current) rootRef.current.dataset.drawnPoints = String(points);
    };
    const feed = openCloudFeed(
      {
        draw: (prepared, cloud) => {
          const scene = sceneRef.current;
          if (!scene) return;
          scene.update(prepared.positions, prepared.bounds);
          const session = sessionRef.current;
          if (session && wantsAutoFit(scene.lastCount, scene.userMoved, fittedSession.current === session)) {
            if (scene.fit()) fittedSession.current = session;
          }
          const root = rootRef.current;
          if (root) {
            root.dataset.frameSetId = cloud.frameSetId;
            root.dataset.pointCount = String(cloud.pointCount);
            root.dataset.workerMs = prepared.workerMs.toFixed(3);
          }
          setDecoded(true);
        },
        report: (failure) => onErrorRef.current(failure),
        inPage: {
          fetchCloud: (request) => desktopBoundary.getLivePointCloud(request),
          now: () => performance.now(),
          setTimer: (callback, ms) => window.setTimeout(callback, ms),
          clearTimer: (handle) => window.clearTimeout(handle as number),
          newestFrameSetId: (session) => newestRef.current?.(session) ?? null,
        },
      },
      sceneRef.current instanceof WorkerPointCloudScene ? createFeedWorker : () => null,
    );
    feedRef.current = feed;
    const observer = new ResizeObserver((entries) => {
      const box = entries[entries.length - 1]?.contentRect;
      if (box) sceneRef.current?.resize(box.width, box.height);
    });
    observer.observe(host);
    sceneRef.current?.resize(host.clientWidth, host.clientHeight);
    return () => {
      feed.close();
      observer.disconnect();
      keptView.detach(host);
      sceneRef.current = null;
      feedRef.current = null;
    };
    // The scene is built once; later settings reach it through the effects below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const inputsRef = useRef<FeedInputs | null>(null);
  useEffect(() => {
    inputsRef.current = {
      sessionId,
      frameSetId,
      settings,
      paused,
      singleFrameCounter,
      webglFailed: webglFailure !== null,
    };
    feedRef.current?.update(inputsRef.current);
  }, [sessionId, frameSetId, settings, paused, singleFrameCounter, webglFailure]);

  // A new frame set reaches the feed the moment the store has it, not after the next render and its
  // effects: the feed asks for a cloud only once it has heard of a frame set it has not drawn.
  useEffect(() => {
    if (!subscribeFrames) return;
    return subscribeFrames(() => {
      const inputs = inputsRef.current;
      const newest = inputs?.sessionId ? newestRef.current?.(inputs.sessionId) : null;
      if (!inputs || !newest || newest === inputs.frameSetId) return;
      inputsRef.current = { ...inputs, frameSetId: newest };
      feedRef.current?.update(inputsRef.current);
    });
  }, [subscribeFrames]);

  // A new session fits the camera again once, unless the user moves it first.
  useEffect(() => {
    fittedSession.current = null;
    if (sceneRef.current) sceneRef.current.userMoved = false;
    setExported(null);
    setDecoded(false);
  }, [sessionId]);

  useEffect(() => sceneRef.current?.setPointSize(settings.pointSize), [settings.pointSize]);
  useEffect(() => sceneRef.current?.setAxesVisible(settings.axesVisible), [settings.axesVisible]);
  useEffect(() => sceneRef.current?.setGridVisible(settings.gridVisible), [settings.gridVisible]);

  // The measured rate, once a second; it starts again with every session.
  useEffect(() => {
    const meter = new RateMeter(performance.now(), feedRef.current?.frameCount ?? 0);
    const report = () => {
      const rate = meter.sample(feedRef.current?.frameCount ?? 0, performance.now());
      const shown = sessionRef.current === null ? null : pausedRef.current ? '0.0' : rate;
      if (rootRef.current) {
        rootRef.current.dataset.rate = shown ?? '';
        rootRef.current.dataset.requests = String(feedRef.current?.requestsStarted ?? 0);
        rootRef.current.dataset.frames = String(feedRef.current?.frameCount ?? 0);
        // When these counts were taken, on the page's clock: a reader's own clock is up to a second off them.
        rootRef.current.dataset.countedAt = performance.now().toFixed(1);
      }
      onRateRef.current?.(shown);
    };
    onRateRef.current?.(sessionId === null ? null : '0.0');
    const timer = window.setInterval(report, 1000);
    return () => window.clearInterval(timer);
  }, [sessionId]);

  const singleFrame = () => {
    setPaused(true);
    setSingleFrameCounter((count) => count + 1);
  };

  const exportPly = useCallback(async () => {
    const cloud = feedRef.current?.lastDecoded;
    const session = sessionRef.current;
    if (!cloud || !session) return;
    setExporting(true);
    setExported(null);
    try {
      const result = await desktopBoundary.choosePointCloudExport({
        sessionId: session,
        frameSetId: cloud.frameSetId,
        decimation: settings.decimation,
        minimumDepthMm: settings.minimumDepthMm,
        maximumDepthMm: settings.maximumDepthMm,
      });
      if (result) setExported({ path: result.path, frameSetId: result.frameSetId, pointCount: result.pointCount });
    } catch (failure) {
      onErrorRef.current(failure);
    } finally {
      setExporting(false);
    }
  }, [settings.decimation, settings.minimumDepthMm, settings.maximumDepthMm]);

  const canExport = decoded && clipValid && sessionId !== null && !exporting && webglFailure === null;

  return (
    <div
      ref={rootRef}
      data-testid="point-cloud-viewer"
      className="relative flex h-full min-h-0 w-full flex-col bg-[#08111c]"
    >
      <div
        role="toolbar"
        aria-label={t('pointCloud.title')}
        className="flex flex-wrap items-center gap-1 border-b border-white/10 px-2 py-1"
      >
        <button
          type="button"
          className={toolButton}
          onClick={() => setPaused((value) => !value)}
          data-testid="point-cloud-pause"
        >
          {paused ? (
            <Play className="size-3.5" aria-hidden="true" />
          ) : (
            <Pause className="size-3.5" aria-hidden="true" />
          )}
          {paused ? t('pointCloud.resume') : t('pointCloud.pause')}
        </button>
        <button type="button" className={toolButton} onClick={singleFrame} data-testid="point-cloud-single-frame">
          <StepForward className="size-3.5" aria-hidden="true" />
          {t('pointCloud.singleFrame')}
        </button>
        <button
          type="button"
          className={toolButton}
          onClick={() => sceneRef.current?.resetCamera()}
          data-testid="point-cloud-reset"
        >
          <Camera className="size-3.5" aria-hidden="true" />
          {t('pointCloud.resetCamera')}
        </button>
        <button
          type="button"
          className={toolButton}
          disabled={!canExport}
          onClick={() => void exportPly()}
          data-testid="point-cloud-export"
        >
          <Download className="size-3.5" aria-hidden="true" />
          {t('pointCloud.exportPly')}
        </button>
        {!clipValid && (
          <span
            data-testid="point-cloud-invalid-clip"
            className="ml-auto rounded-full bg-red-600/90 px-2 py-0.5 text-[11px] font-medium text-white"
          >
            {t('pointCloud.invalidClip')}
          </span>
        )}
      </div>
      <div ref={canvasHostRef} className="relative min-h-0 flex-1 overflow-hidden" />
      {exported && (
        <p
          data-testid="point-cloud-exported"
          role="status"
          className="absolute bottom-2 left-2 right-2 truncate rounded-md bg-emerald-700/90 px-2 py-1 text-[11px] text-white"
          title={exported.path}
        >
          {t('pointCloud.exported', {
            path: exported.path,
            frameSetId: exported.frameSetId,
            points: exported.pointCount,
          })}
        </p>
      )}
      {webglFailure !== null ? (
        <Overlay title={t('pointCloud.webglUnavailable')} detail={webglFailure} />
      ) : sessionId === null ? (
        <Overlay title={t('pointCloud.noSessionTitle')} detail={t('pointCloud.noDepthSession')} />
      ) : !decoded ? (
        <Overlay title={t('pointCloud.waiting')} />
      ) : null}
    </div>
  );
}

function Overlay({ title, detail }: { title: string; detail?: string }) {
  return (
    <div
      data-testid="point-cloud-overlay"
      className="pointer-events-none absolute inset-x-0 bottom-0 top-9 flex flex-col items-center justify-center gap-1 text-center text-sky-100"
    >
      <p className="text-sm font-medium">{title}</p>
      {detail && <p className="max-w-xs text-xs text-sky-200/70">{detail}</p>}
    </div>
  );
}
