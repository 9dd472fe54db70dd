// One live stream drawn into a canvas: depth as the RGBA the backend coloured, infrared and pseudo colour
// as JPEG loaded by the browser from the frame scheme. Pictures are painted in the animation frame all
// panes share (`paintScheduler`). A click on a depth view reads the depth there; a drag marks the accuracy
// probe's region. Texts from the backend are shown as text only.
import { useEffect, useId, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { desktopBoundary, DesktopBoundaryError } from '../boundary/desktopBoundary';
import { toBoundaryError } from '../boundary/errors';
import { hostBridge } from '../host/shim';
import { AccuracyLayer, useAccuracyProbe, type Region } from '../capture/AccuracyProbe';
import { useLiveFrames, views, getLiveFrames, subscribeLiveFrames, type LiveMember } from './liveFrameStore';
import { livePaints } from './paintScheduler';

export const decodeTimeoutMs = 2000;
export const failuresBeforeReason = 3;
const minRegionPx = 8;
const sampleRetryMs = 2000;

export type StreamKey = 'pseudoColor' | 'leftIr' | 'rightIr';

export class DepthFrameGeometryError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'DepthFrameGeometryError';
  }
}

/** The JPEG of a stream frame, in the form the page can load: the frame scheme behind the page's origin. */
export function frameUrl(sessionId: string, streamId: number, token: string): string | null {
  const bridge = hostBridge();
  return bridge ? bridge.orxframeUrl(`${sessionId}/${streamId}`, { t: token }) : null;
}

/**
 * Loads and decodes one frame's JPEG. Where the page can make bitmaps, the JPEG is fetched and decoded into
 * a bitmap that the canvas copies; an image element drawn into a canvas is decoded again on the page's
 * thread at every draw, which held the panes below the camera's rate. The JPEG rather than the decoded
 * pixels: WebKitGTK's network process hands a page its answers in 8 KB shared-memory pieces, each mapped
 * and unmapped, so a picture ten times the size costs it ten times the work, and the point cloud's requests
 * and answers wait behind it. Elsewhere the image element is decoded and drawn itself (null is answered).
 */
async function decodeFrame(
  url: string,
  image: HTMLImageElement,
  signal: AbortSignal,
  abandoned: () => boolean,
): Promise<ImageBitmap | null> {
  if (typeof createImageBitmap !== 'function') {
    image.src = url;
    await image.decode();
    return null;
  }
  const bridge = hostBridge();
  // Behind the point cloud's request when both wait for a connection: a late picture is only late, a late
  // cloud answer holds back the next cloud request.
  const response = await (bridge?.fetch ?? fetch)(url, {
    cache: 'no-store',
    credentials: 'same-origin',
    priority: 'low',
    signal,
  });
  if (!response.ok) throw new Error(`frame answered HTTP ${response.status}`);
  const bitmap = await createImageBitmap(await response.blob());
  // A decode that finishes after the time-out gave up on it is let go at once.
  if (abandoned()) bitmap.close();
  return bitmap;
}

/** Lets go of a decoded picture's memory, which lies outside the script's heap. */
const release = (picture: ImageBitmap) => picture.close();

/** Pointer position to image pixel, inside the largest centred rectangle of the image's aspect ratio. */
export function pointerToPixel(
  box: { left: number; top: number; width: number; height: number },
  image: { width: number; height: number },
  clientX: number,
  clientY: number,
): { x: number; y: number } | null {
  const scale = Math.min(box.width / image.width, box.height / image.height);
  const width = image.width * scale;
  const height = image.height * scale;
  const left = box.left + (box.width - width) / 2;
  const top = box.top + (box.height - height) / 2;
  const x = Math.floor(((clientX - left) / width) * image.width);
  const y = Math.floor(((clientY - top) / height) * image.height);
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return null;
  return { x, y };
}

interface Props {
  streamKey: StreamKey;
  streamId: number;
  colorMapKey: string;
  reason: string | null;
  onError(failure: unknown): void;
  onNotice(text: string): void;
  baselineMm: number;
  onBaseline(mm: number): void;
  measure: boolean;
}

interface Failure {
  code: string;
  detail: string;
}

export function StreamView({
  streamKey,
  streamId,
  colorMapKey,
  reason,
  onError,
  onNotice,
  baselineMm,
  onBaseline,
  measure,
}: Props) {
  const { t } = useTranslation();
  const canvas = useRef<HTMLCanvasElement>(null);
  const pixels = useRef<ImageData | null>(null);
  const pane = useId();
  const entry = useLiveFrames(views.stream(streamId));
  const setMember = useLiveFrames(views.frameSetMember(streamId));
  const frameSetSession = useLiveFrames(views.sessionId);
  const member: LiveMember | undefined = entry?.member ?? setMember;
  const [drawn, setDrawn] = useState(false);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [redraw, setRedraw] = useState(0);
  const [readout, setReadout] = useState<{ frameSetId: string; millimeters: number; valid: boolean } | null>(null);
  const loader = useRef({
    generation: 0,
    pending: null as null | { url: string; generation: number },
    /** The last frame queued and the redraw it was queued for: a frame is loaded once, unless redrawn. */
    queued: null as null | { url: string; redraw: number },
    busy: false,
    failures: 0,
    image: null as HTMLImageElement | null,
  });
  const lastWarning = useRef<string | null>(null);
  const alive = useRef(true);
  const sessionId = entry?.sessionId ?? frameSetSession ?? null;
  const mediaType = member?.mediaType;
  const measurable = measure && mediaType === 'depth16le';
  const probe = useAccuracyProbe({ sessionId: frameSetSession ?? null, baselineMm, onNotice, onBaseline });

  // Reset when the view names another frame source.
  const key = `${sessionId}:${streamId}:${mediaType}`;
  useEffect(() => {
    const state = loader.current;
    state.generation += 1;
    state.pending = null;
    state.queued = null;
    state.failures = 0;
    if (state.image) state.image.src = '';
    livePaints.cancel(pane);
    setDrawn(false);
    setFailure(null);
    lastWarning.current = null;
  }, [key, pane]);

  useEffect(() => {
    alive.current = true;
    const onVisible = () => {
      if (document.visibilityState === 'visible') setRedraw((n) => n + 1);
    };
    document.addEventListener('visibilitychange', onVisible);
    const state = loader.current;
    return () => {
      alive.current = false;
      state.generation += 1;
      if (state.image) state.image.src = '';
      livePaints.cancel(pane);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [pane]);

  useEffect(() => {
    setReadout(null);
  }, [frameSetSession, measurable]);

  const warn = (code: string, detail: string, target: LiveMember) => {
    const warningKey = `${sessionId}:${streamId}:${code}`;
    if (lastWarning.current === warningKey) return;
    lastWarning.current = warningKey;
    setFailure({ code, detail });
    onError(
      new DesktopBoundaryError({
        code,
        severity: 'warning',
        subsystem: 'stream',
        retryable: true,
        messageKey: 'errors.liveFrameGeometry',
        actionKey: null,
        context: { streamId, formatId: target.formatId, mediaType: target.mediaType, dataSize: target.dataSize },
        raw: `${detail} | stream ${streamId} ${target.formatId} ${target.mediaType} ${target.dataSize}`,
      }),
    );
  };

  const draw = (source: CanvasImageSource | ImageData, width: number, height: number) => {
    const target = canvas.current;
    if (!target) return;
    if (target.width !== width || target.height !== height) {
      target.width = width;
      target.height = height;
    }
    // A canvas kept in memory rather than on the GPU: the pane's rounded, clipping card around a GPU
    // canvas has WebKitGTK's compositor (software, on a machine without a GPU) stall the page at every
    // picture, while a memory canvas is painted with the page. Putting pixels into it is a plain copy in
    // every engine.
    const context = target.getContext('2d', { willReadFrequently: true });
    if (!context) throw new Error('Canvas 2D rendering is unavailable');
    if (source instanceof ImageData) context.putImageData(source, 0, 0);
    else context.drawImage(source, 0, 0);
    // Pictures drawn so far, for the live-view benchmark (a plain attribute, no re-render).
    target.dataset.draws = String(Number(target.dataset.draws ?? 0) + 1);
  };

  /** The pane's own picture buffer, kept from picture to picture while the size holds. */
  const paneBuffer = (width: number, height: number) => {
    if (!pixels.current || pixels.current.width !== width || pixels.current.height !== height) {
      pixels.current = new ImageData(width, height);
    }
    return pixels.current;
  };

  const rgba = entry?.rgba;
  const token = entry?.token;
  useEffect(() => {
    if (!member) return;
    if (member.mediaType === 'depth16le') {
      if (!rgba) return;
      const { width, height } = member;
      const size = width * height * 4;
      if (rgba.byteLength < size) {
        const error = new DepthFrameGeometryError('Depth RGBA does not match its declared size');
        warn(
          'LIVE_FRAME_GEOMETRY',
          `${error.message} (this depth frame's size/stride does not match the declaration)`,
          member,
        );
        return;
      }
      livePaints.submit(pane, () => {
        if (!alive.current) return;
        try {
          const target = paneBuffer(width, height);
          rgba.writeInto(target.data);
          draw(target, width, height);
          setDrawn(true);
          setFailure(null);
        } catch (error) {
          onError(error);
        }
      });
      return;
    }
    if (member.mediaType !== 'image/jpeg' || !sessionId || !token) return;
    const url = frameUrl(sessionId, streamId, token);
    if (url) queue(url, redraw);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [member, rgba, token, sessionId, colorMapKey, redraw]);

  // A new JPEG frame is queued the moment the store has it, not after the next render and its effects
  // (which wait for a painted frame): the stream's next frame is only delivered once this one is fetched.
  const redrawRef = useRef(redraw);
  redrawRef.current = redraw;
  useEffect(
    () =>
      subscribeLiveFrames(() => {
        const newest = getLiveFrames().streams.get(streamId);
        if (newest?.member.mediaType !== 'image/jpeg' || !newest.sessionId || !newest.token) return;
        const url = frameUrl(newest.sessionId, streamId, newest.token);
        if (url) queue(url, redrawRef.current);
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [streamId],
  );

  function queue(url: string, forRedraw: number) {
    const state = loader.current;
    if (state.queued?.url === url && state.queued.redraw === forRedraw) return;
    state.queued = { url, redraw: forRedraw };
    state.pending = { url, generation: state.generation };
    if (!state.busy) void runLoader();
  }

  function paintPicture(picture: ImageBitmap) {
    try {
      draw(picture, picture.width, picture.height);
      setDrawn(true);
      setFailure(null);
    } catch (error) {
      onError(error);
    }
  }

  async function runLoader() {
    const state = loader.current;
    state.busy = true;
    try {
      while (alive.current && state.pending) {
        const request = state.pending;
        state.pending = null;
        const image = new Image();
        image.decoding = 'async';
        state.image = image;
        let timer: ReturnType<typeof setTimeout> | undefined;
        let bitmap: ImageBitmap | null = null;
        let settled = false;
        const abort = new AbortController();
        try {
          const timedOut = new Promise<never>((_, reject) => {
            timer = setTimeout(() => {
              image.src = '';
              abort.abort();
              reject(new Error('Preview image decode timed out'));
            }, decodeTimeoutMs);
          });
          bitmap = await Promise.race([decodeFrame(request.url, image, abort.signal, () => settled), timedOut]);
          if (!alive.current || request.generation !== state.generation) continue;
          if (bitmap) {
            // Handed to the shared frame, which paints it or lets it go; meanwhile the next frame loads.
            const picture = bitmap;
            bitmap = null;
            const generation = request.generation;
            livePaints.submit(
              pane,
              () => {
                if (alive.current && generation === state.generation) paintPicture(picture);
                release(picture);
              },
              () => release(picture),
            );
          } else {
            draw(image, image.naturalWidth, image.naturalHeight);
            setDrawn(true);
            setFailure(null);
          }
          state.failures = 0;
          lastWarning.current = null;
        } catch {
          if (alive.current && request.generation === state.generation) {
            state.failures += 1;
            if (state.failures >= failuresBeforeReason) {
              setFailure({ code: 'LIVE_FRAME_FETCH_FAILED', detail: t('live.frameLoadFailed') });
            }
          }
        } finally {
          settled = true;
          if (bitmap) release(bitmap);
          clearTimeout(timer);
          image.src = '';
          state.image = null;
        }
      }
    } finally {
      state.busy = false;
    }
  }

  const imageSize = member
    ? { width: canvas.current?.width || member.width, height: canvas.current?.height || member.height }
    : null;
  const pixelAt = (event: { clientX: number; clientY: number }) => {
    const target = canvas.current;
    if (!target || !imageSize) return null;
    return pointerToPixel(target.getBoundingClientRect(), imageSize, event.clientX, event.clientY);
  };

  const drag = useRef<{ start: { x: number; y: number }; region: Region | null } | null>(null);
  const [dragRegion, setDragRegion] = useState<Region | null>(null);

  const onPointerDown = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    if (!measurable || event.button !== 0) return;
    const start = pixelAt(event);
    if (!start) return;
    event.currentTarget.setPointerCapture?.(event.pointerId);
    probe.closeMenu();
    drag.current = { start, region: null };
  };
  const onPointerMove = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    if (!drag.current) return;
    const at = pixelAt(event);
    if (!at) return;
    const { start } = drag.current;
    const region = {
      left: Math.min(start.x, at.x),
      top: Math.min(start.y, at.y),
      width: Math.abs(at.x - start.x),
      height: Math.abs(at.y - start.y),
    };
    drag.current.region = region;
    setDragRegion(region);
  };
  const onPointerUp = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    const current = drag.current;
    drag.current = null;
    setDragRegion(null);
    if (!current) return;
    const region = current.region;
    if (region && region.width >= minRegionPx && region.height >= minRegionPx) {
      probe.setRegion(region);
      return;
    }
    if (!region || (region.width <= 1 && region.height <= 1)) void sample(event);
  };

  const sample = async (event: { clientX: number; clientY: number }) => {
    let frameSetId = getLiveFrames().frameSet?.frameSetId;
    const at = pixelAt(event);
    if (!frameSetId || !at || !frameSetSession) return;
    // The newest frame set moves on 15 times a second; when it moved before the sample arrived, ask for
    // the newest one again (for up to 2 s) rather than leave the click without an answer.
    const until = Date.now() + sampleRetryMs;
    while (Date.now() < until) {
      try {
        const reply = await desktopBoundary.sampleLiveFrameSetDepth(frameSetSession, frameSetId, at.x, at.y);
        if (reply.frameSetId === frameSetId) setReadout(reply);
        return;
      } catch (error) {
        if (toBoundaryError(error).detail.code !== 'LIVE_FRAME_SET_REPLACED') {
          onError(error);
          return;
        }
      }
      const newest = await desktopBoundary.pollLiveFrameSet(frameSetSession, null).catch(() => null);
      if (!newest || !alive.current) return;
      frameSetId = newest.frameSetId;
    }
  };

  const retry = () => {
    lastWarning.current = null;
    setFailure(null);
    setRedraw((n) => n + 1);
  };

  return (
    <div
      className="relative flex h-full w-full items-center justify-center overflow-hidden bg-stone-950"
      data-testid={`stream-${streamKey}`}
      onContextMenu={(event) => {
        if (!measurable || !probe.region) return;
        event.preventDefault();
        const pane = event.currentTarget.getBoundingClientRect();
        probe.openMenu(event.clientX - pane.left, event.clientY - pane.top, pane.width, pane.height);
      }}
    >
      <canvas
        ref={canvas}
        aria-label={t(`live.previewLabel.${streamKey}`)}
        data-drawn={drawn ? 'true' : 'false'}
        title={measurable ? t('workspace.clickHint') : undefined}
        className={`h-full w-full object-contain ${measurable ? 'cursor-crosshair' : ''}`}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={() => {
          drag.current = null;
          setDragRegion(null);
        }}
      />
      {measurable && imageSize && (
        <AccuracyLayer probe={probe} canvas={canvas.current} image={imageSize} dragRegion={dragRegion} />
      )}
      {failure ? (
        <div
          role="alert"
          data-testid="frame-failure"
          className="absolute left-3 top-3 max-w-[80%] rounded-lg bg-red-950/90 px-3 py-2 text-xs text-red-100"
        >
          <p className="font-medium">{t('live.frameFailed')}</p>
          <p className="mt-0.5 break-words opacity-90">{failure.detail}</p>
          <button type="button" onClick={retry} className="mt-1 rounded bg-red-800 px-2 py-0.5 text-[11px]">
            {t('actions.retry')}
          </button>
        </div>
      ) : !member || !drawn ? (
        reason ? (
          <div className="absolute inset-x-3 top-3 rounded-lg bg-amber-950/90 px-3 py-2 text-xs text-amber-100">
            <p className="font-medium">{t('live.interrupted')}</p>
            <p className="mt-0.5 break-words">{reason}</p>
          </div>
        ) : (
          <p className="pointer-events-none absolute text-sm text-stone-400">{t('live.waiting')}</p>
        )
      ) : null}
      {readout && (
        <span
          aria-label={t('live.distanceReadout', { distance: readout.millimeters })}
          data-testid="depth-readout"
          className={`absolute bottom-2 right-2 rounded-md bg-stone-900/85 px-2 py-1 font-mono text-xs ${readout.valid && readout.millimeters > 0 ? 'text-white' : 'text-stone-400'}`}
        >
          {readout.valid && readout.millimeters > 0 ? `${readout.millimeters} mm` : t('stream.invalid')}
        </span>
      )}
    </div>
  );
}
