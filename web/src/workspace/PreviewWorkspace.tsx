// The pane grid: up to four cards (point cloud, primary image, left and right infrared) that the user
// moves by their header and resizes by the corner handle; a focused view fills the grid alone.
import {
  Component,
  useRef,
  useState,
  type ErrorInfo,
  type KeyboardEvent,
  type PointerEvent as ReactPointerEvent,
  type ReactNode,
} from 'react';
import { useTranslation } from 'react-i18next';
import { Maximize2, Minimize2, X } from 'lucide-react';
import type { LiveSessionStatistics, StreamProfileSummary } from '../boundary/schemas';
import type { LiveStatus } from '../shell/useDevices';
import { Tip } from '../shell/Tip';
import { useLiveFrames } from '../live/liveFrameStore';
import { paneRate, type Rates } from '../live/statistics';
import { StreamView, type StreamKey } from '../live/StreamView';
import { defaultLayout, layoutKey, moved, resized, type Rect } from './layout';
import { getPointCloudPane } from './paneSlots';
import { profileLabel } from './profileLabel';
import { viewIds, type ViewId } from './useWorkspaceViews';

export type PaneStatus = 'loading' | 'streaming' | 'timeout' | 'disconnected' | 'error' | 'unsupported';

export function paneStatus(profile: StreamProfileSummary | undefined, live: LiveStatus): PaneStatus {
  if (profile && !profile.previewSupport.supported) return 'unsupported';
  return live === 'streaming' || live === 'timeout' || live === 'disconnected' || live === 'error' ? live : 'loading';
}

const dotColour: Record<PaneStatus, string> = {
  streaming: 'bg-emerald-500',
  error: 'bg-red-500',
  timeout: 'bg-yellow-400',
  loading: 'bg-stone-400',
  disconnected: 'bg-stone-400',
  unsupported: 'bg-stone-400',
};

class PaneBoundary extends Component<
  { children: ReactNode; fallback: (retry: () => void) => ReactNode },
  { failed: boolean; attempt: number }
> {
  state = { failed: false, attempt: 0 };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('pane render failed', error, info.componentStack);
  }
  render() {
    if (this.state.failed)
      return this.props.fallback(() => this.setState((s) => ({ failed: false, attempt: s.attempt + 1 })));
    return (
      <div key={this.state.attempt} className="h-full w-full">
        {this.props.children}
      </div>
    );
  }
}

/** The footer's frame-set number; it alone redraws with every frame set, not the whole grid. */
function FrameSetId() {
  const { t } = useTranslation();
  const id = useLiveFrames((frames) => frames.frameSet?.frameSetId ?? '—');
  return (
    <span className="ml-auto font-mono" title={t('stream.frameSetId', { id })}>
      #{id}
    </span>
  );
}

interface Props {
  profiles: { primary?: StreamProfileSummary; left?: StreamProfileSummary; right?: StreamProfileSummary };
  visible: Record<ViewId, boolean>;
  focused: ViewId | null;
  onFocus(view: ViewId | null): void;
  onClose(view: ViewId): void;
  layouts: Map<string, Rect[]>;
  liveStatus: LiveStatus;
  statistics: LiveSessionStatistics | null;
  rates: Rates;
  sessionId: string | null;
  workerError: string | null;
  colorMap: string;
  baselineMm: number;
  onBaseline(mm: number): void;
  onError(failure: unknown): void;
  onNotice(text: string): void;
}

interface Pane {
  id: ViewId;
  title: string;
  profileText: string;
  status: PaneStatus;
  streamId: number | null;
  content: ReactNode;
}

export function PreviewWorkspace(props: Props) {
  const { t } = useTranslation();
  const grid = useRef<HTMLDivElement>(null);
  const [, setTick] = useState(0);
  const [raised, setRaised] = useState<ViewId | null>(null);
  const [pointCloudFps, setPointCloudFps] = useState<string | null>(null);
  const { primary, left, right } = props.profiles;

  const imagePane = (
    id: ViewId,
    key: StreamKey,
    title: string,
    profile: StreamProfileSummary | undefined,
  ): Pane | null => {
    if (!profile) return null;
    return {
      id,
      title,
      profileText: profileLabel(profile),
      status: paneStatus(profile, props.liveStatus),
      streamId: profile.streamId,
      content: (
        <StreamView
          key={`${profile.streamId}:${profile.profileIndex}`}
          streamKey={key}
          streamId={profile.streamId}
          colorMapKey={props.colorMap}
          reason={props.workerError}
          onError={props.onError}
          onNotice={props.onNotice}
          baselineMm={props.baselineMm}
          onBaseline={props.onBaseline}
          measure
        />
      ),
    };
  };

  const PointCloud = getPointCloudPane();
  const cloudSupported = primary?.streamId === 1 && primary.pointCloudSupport.supported;
  const candidates: Record<ViewId, Pane | null> = {
    pointCloud: primary
      ? {
          id: 'pointCloud',
          title: t('pointCloud.title'),
          profileText: cloudSupported
            ? t('pointCloud.depthSource')
            : (primary.pointCloudSupport.reason ?? t('pointCloud.unavailable')),
          status: paneStatus(primary, props.liveStatus),
          streamId: null,
          content:
            cloudSupported && PointCloud ? (
              <PointCloud
                sessionId={props.sessionId}
                profile={primary}
                onError={props.onError}
                onFps={setPointCloudFps}
              />
            ) : (
              <p className="flex h-full items-center justify-center text-sm text-stone-400">
                {t('pointCloud.unavailable')}
              </p>
            ),
        }
      : null,
    pseudoColor: imagePane('pseudoColor', 'pseudoColor', t('workspace.pseudoColor'), primary),
    left: imagePane('left', 'leftIr', t('workspace.left'), left),
    right: imagePane('right', 'rightIr', t('workspace.right'), right),
  };
  const focusedListed = props.focused && candidates[props.focused] ? props.focused : null;
  const panes = viewIds
    .filter((id) => props.visible[id] && candidates[id] && (!focusedListed || focusedListed === id))
    .map((id) => candidates[id]!);

  if (panes.length === 0) {
    return (
      <div
        data-testid="workspace-empty"
        className="flex flex-1 flex-col items-center justify-center rounded-2xl border border-dashed border-stone-300 p-8 text-center dark:border-stone-700"
      >
        <p className="text-base font-medium">{t('workspace.selectView')}</p>
        <p className="mt-1 text-sm text-stone-500">{t('workspace.selectViewHint')}</p>
      </div>
    );
  }

  const key = layoutKey(panes.map((pane) => pane.id));
  if (!props.layouts.has(key)) props.layouts.set(key, defaultLayout(panes.length));
  const rects = props.layouts.get(key)!;
  const setRect = (index: number, rect: Rect) => {
    rects[index] = rect;
    setTick((n) => n + 1);
  };

  const startDrag = (index: number, mode: 'move' | 'resize', event: ReactPointerEvent<HTMLElement>) => {
    if (event.button !== 0 || focusedListed) return;
    if (mode === 'move' && (event.target as HTMLElement).closest('button, input, select, a')) return;
    const box = grid.current?.getBoundingClientRect();
    if (!box) return;
    event.preventDefault();
    const target = event.currentTarget;
    target.setPointerCapture?.(event.pointerId);
    setRaised(panes[index].id);
    const start = { ...rects[index] };
    const origin = { x: event.clientX, y: event.clientY };
    const minWidth = Math.min(1, 220 / box.width);
    const minHeight = Math.min(1, 160 / box.height);
    const onMove = (move: PointerEvent) => {
      const dx = (move.clientX - origin.x) / box.width;
      const dy = (move.clientY - origin.y) / box.height;
      setRect(index, mode === 'move' ? moved(start, dx, dy) : resized(start, dx, dy, minWidth, minHeight));
    };
    const end = (cancelled: boolean) => () => {
      if (cancelled) setRect(index, start);
      target.removeEventListener('pointermove', onMove);
      target.removeEventListener('pointerup', up);
      target.removeEventListener('pointercancel', cancel);
    };
    const up = end(false);
    const cancel = end(true);
    target.addEventListener('pointermove', onMove);
    target.addEventListener('pointerup', up);
    target.addEventListener('pointercancel', cancel);
  };

  const onHandleKey = (index: number, event: KeyboardEvent) => {
    const step = { ArrowRight: [0.02, 0], ArrowLeft: [-0.02, 0], ArrowDown: [0, 0.02], ArrowUp: [0, -0.02] }[event.key];
    if (!step || focusedListed) return;
    event.preventDefault();
    setRect(index, resized(rects[index], step[0], step[1], 0.2, 0.2));
  };

  return (
    <div ref={grid} data-testid="pane-grid" className="relative min-h-0 flex-1">
      {panes.map((pane, index) => {
        const rect = focusedListed ? { x: 0, y: 0, width: 1, height: 1 } : rects[index];
        const telemetry =
          pane.id === 'pointCloud'
            ? pointCloudFps === null
              ? '— fps'
              : `${pointCloudFps} fps`
            : paneRate(props.rates, pane.streamId ?? 0);
        const stats = props.statistics;
        const dropped = stats ? Number(stats.droppedOverflow) + Number(stats.droppedIncomplete) : 0;
        // The card's corners come from its own background, header, footer and handle, not from clipping its
        // content: a rounded clip around a GPU canvas (the point cloud) stalls a window that composites in software.
        return (
          <section
            key={pane.id}
            data-testid="preview-card"
            data-view={pane.id}
            aria-label={pane.title}
            className={`absolute flex flex-col rounded-xl border border-stone-300 bg-stone-900 p-0 shadow-sm dark:border-stone-700 ${raised === pane.id ? 'z-10' : ''}`}
            style={{
              left: `calc(${rect.x * 100}% + 3px)`,
              top: `calc(${rect.y * 100}% + 3px)`,
              width: `calc(${rect.width * 100}% - 6px)`,
              height: `calc(${rect.height * 100}% - 6px)`,
            }}
          >
            <header
              className={`flex items-center gap-2 overflow-hidden rounded-t-[11px] bg-stone-800 px-3 py-1.5 text-xs text-stone-100 ${focusedListed ? '' : 'cursor-move'}`}
              onPointerDown={(event) => startDrag(index, 'move', event)}
            >
              <span className={`size-2 rounded-full ${dotColour[pane.status]}`} aria-hidden="true" />
              <span className="font-medium">{pane.title}</span>
              {pane.status === 'streaming' && (
                <span className="hidden rounded bg-emerald-700 px-1.5 py-0.5 text-[10px] uppercase tracking-wide min-[1200px]:inline">
                  {t('stream.streaming')}
                </span>
              )}
              <span className="truncate text-stone-400">{pane.profileText}</span>
              <span className="ml-auto flex items-center gap-1">
                <Tip label={focusedListed ? t('actions.restorePreview') : t('actions.focusPreview')}>
                  <button
                    type="button"
                    aria-label={focusedListed ? t('actions.restorePreview') : t('actions.focusPreview')}
                    onClick={() => props.onFocus(focusedListed ? null : pane.id)}
                    className="rounded p-1 hover:bg-stone-700"
                  >
                    {focusedListed ? <Minimize2 className="size-3.5" /> : <Maximize2 className="size-3.5" />}
                  </button>
                </Tip>
                <Tip label={t('actions.closePreview')}>
                  <button
                    type="button"
                    aria-label={t('actions.closePreview')}
                    onClick={() => props.onClose(pane.id)}
                    className="rounded p-1 hover:bg-stone-700"
                  >
                    <X className="size-3.5" />
                  </button>
                </Tip>
              </span>
            </header>
            <div className="relative min-h-0 flex-1 overflow-hidden">
              <PaneBoundary
                key={pane.streamId ?? pane.id}
                fallback={(retry) => (
                  <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-stone-300">
                    <p>{t('workspace.renderFailed')}</p>
                    <button type="button" onClick={retry} className="rounded bg-stone-700 px-2 py-1 text-xs">
                      {t('actions.retry')}
                    </button>
                  </div>
                )}
              >
                {pane.content}
              </PaneBoundary>
            </div>
            <footer className="flex items-center gap-3 overflow-hidden rounded-b-[11px] bg-stone-800 px-3 py-1 text-[11px] text-stone-300">
              <span className="flex items-center gap-1.5" data-testid="pane-status" data-status={pane.status}>
                <span className={`size-1.5 rounded-full ${dotColour[pane.status]}`} aria-hidden="true" />
                {t(`live.status.${pane.status}`)}
              </span>
              {stats && (
                <Tip
                  label={[
                    t('workspace.uiFps', { fps: props.rates.ui ?? '—' }),
                    t('workspace.frameSetFps', { fps: props.rates.frameSet ?? '—' }),
                    t('workspace.dropDetail', { overflow: stats.droppedOverflow, incomplete: stats.droppedIncomplete }),
                    t('workspace.rejectedDetail', {
                      metadata: stats.rejectedMetadata,
                      repeated: stats.rejectedRepeated,
                      duplicate: stats.rejectedDuplicate,
                    }),
                    t('workspace.discontinuityDetail', { count: stats.consumerReplaced }),
                    t('workspace.streamReplacedDetail', { count: stats.streamReplaced }),
                    t('workspace.streamDetail', {
                      frames: stats.streamFrames,
                      pairs: stats.streamPairs,
                      held: stats.streamGateHeld,
                      overwritten: stats.streamGateOverwritten,
                      rounds: stats.workerRounds,
                    }),
                    t('workspace.streamWorkerDetail', { frames: stats.workerFrames, rounds: stats.workerRounds }),
                  ].join('\n')}
                >
                  <span data-testid="pane-fps" className="font-mono">
                    {telemetry}
                  </span>
                </Tip>
              )}
              {stats && dropped > 0 && (
                <span className="font-mono text-amber-400">
                  {dropped} {t('workspace.droppedShort')}
                </span>
              )}
              {pane.id !== 'pointCloud' && <FrameSetId />}
            </footer>
            {!focusedListed && (
              <div
                role="separator"
                tabIndex={0}
                aria-label={t('actions.resizePreview', { title: pane.title })}
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={Math.round(rect.width * 100)}
                data-testid="resize-handle"
                onPointerDown={(event) => startDrag(index, 'resize', event)}
                onKeyDown={(event) => onHandleKey(index, event)}
                className="absolute bottom-0 right-0 size-4 cursor-se-resize rounded-br-[11px] bg-[linear-gradient(135deg,transparent_50%,rgba(255,255,255,0.35)_50%)]"
              />
            )}
          </section>
        );
      })}
    </div>
  );
}
