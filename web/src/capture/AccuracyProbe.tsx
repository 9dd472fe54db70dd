// The accuracy probe on the depth pane: the region the user dragged, the menu opened with the secondary
// button, the dialog for distance and baseline, the progress chip while the backend samples, and the
// measures with their verdicts. Probe failures stay in the dialog.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { CircleHelp, Loader2 } from 'lucide-react';
import type { AccuracyProbeRequest } from '../boundary/commandTable';
import { desktopBoundary } from '../boundary/desktopBoundary';
import { toBoundaryError } from '../boundary/errors';
import type { AccuracyResultSchema } from '../boundary/schemas';
import type { z } from 'zod';
import { Tip } from '../shell/Tip';

export type Region = { left: number; top: number; width: number; height: number };
type AccuracyResult = z.infer<typeof AccuracyResultSchema>;
export const progressIntervalMs = 200;

/** A finite number above 0 from a field, else nothing (the field is then left out of the request). */
export function positiveNumber(text: string): number | undefined {
  const value = Number(text.trim());
  return text.trim() !== '' && Number.isFinite(value) && value > 0 ? value : undefined;
}

export function useAccuracyProbe({
  sessionId,
  baselineMm,
  onNotice,
  onBaseline,
}: {
  sessionId: string | null;
  baselineMm: number;
  onNotice(text: string): void;
  onBaseline(mm: number): void;
}) {
  const [region, setRegionState] = useState<Region | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [dialog, setDialog] = useState(false);
  const [distance, setDistance] = useState('');
  const [baseline, setBaseline] = useState(baselineMm > 0 ? String(baselineMm) : '');
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<{ used: number; requested: number } | null>(null);
  const [result, setResult] = useState<AccuracyResult | null>(null);
  const [error, setError] = useState('');
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (!running || !sessionId) return;
    let active = true;
    const read = async () => {
      try {
        const reply = await desktopBoundary.accuracyProbeProgress(sessionId);
        if (active && reply.ok && reply.result.running) {
          setProgress({ used: reply.result.framesUsed, requested: reply.result.framesRequested });
        }
      } catch {
        // Progress is a courtesy; the probe's own answer says how it ended.
      }
    };
    void read();
    const timer = window.setInterval(() => void read(), progressIntervalMs);
    return () => {
      active = false;
      window.clearInterval(timer);
    };
  }, [running, sessionId]);

  const start = async () => {
    if (!sessionId || !region) return;
    const currentDistanceMm = positiveNumber(distance);
    const sentBaseline = positiveNumber(baseline);
    const request: AccuracyProbeRequest = { sessionId, ...region };
    if (currentDistanceMm !== undefined) request.currentDistanceMm = currentDistanceMm;
    if (sentBaseline !== undefined) request.baselineMm = sentBaseline;
    setRunning(true);
    setProgress(null);
    setError('');
    try {
      const reply = await desktopBoundary.runAccuracyProbe(request);
      if (!alive.current) return;
      if (reply.ok) {
        if (sentBaseline !== undefined) onBaseline(sentBaseline);
        setResult(reply.result);
        setDialog(false);
        onNotice(reply.result.summary);
      } else {
        setError(reply.error);
      }
    } catch (failure) {
      if (alive.current) setError(toBoundaryError(failure).detail.raw);
    } finally {
      if (alive.current) setRunning(false);
    }
  };

  return {
    region,
    setRegion(next: Region) {
      setRegionState(next);
      setResult(null);
      setError('');
    },
    menu,
    openMenu(x: number, y: number, paneWidth: number, paneHeight: number) {
      setMenu({
        x: Math.min(Math.max(4, x), Math.max(4, paneWidth - 152)),
        y: Math.min(Math.max(4, y), Math.max(4, paneHeight - 38)),
      });
    },
    closeMenu: () => setMenu(null),
    dialog,
    openDialog: () => {
      setMenu(null);
      setDialog(true);
    },
    closeDialog: () => setDialog(false),
    distance,
    setDistance,
    baseline,
    setBaseline,
    running,
    progress,
    result,
    error,
    start,
  };
}

export type AccuracyProbeState = ReturnType<typeof useAccuracyProbe>;

const verdictColour = { good: 'text-emerald-400', fair: 'text-amber-400', poor: 'text-red-400' } as const;
const fixed = (value: number, digits: number) => value.toFixed(digits);

/** The rows of the result panel: label key, value text and verdict. */
export function resultRows(r: AccuracyResult, tilt: string) {
  const signed = (value: number, digits: number) => `${value > 0 ? '+' : ''}${fixed(value, digits)}`;
  return [
    { row: 'fill', value: `${fixed(r.validRatio * 100, 1)}%`, verdict: r.verdicts.fill },
    {
      row: 'planeDepth',
      value: r.planeDepthMm === null ? '—' : `${fixed(r.planeDepthMm, 1)} mm · ${tilt} ${fixed(r.tiltDeg, 1)}°`,
      verdict: null,
    },
    {
      row: 'zError',
      value: r.zErrorMm === null ? '—' : `${signed(r.zErrorMm, 2)} mm (${signed(r.zErrorPct ?? 0, 2)}%)`,
      verdict: r.verdicts.zError,
    },
    { row: 'rms', value: `${fixed(r.rmsErrorMm, 2)} mm`, verdict: r.verdicts.planarity },
    { row: 'rmsFrame', value: `${fixed(r.rmsErrorFrameMm, 2)} mm`, verdict: r.verdicts.framePlanarity },
    {
      row: 'noise',
      value: `${fixed(r.temporalNoiseMm, 2)} mm${r.temporalNoisePx === null ? '' : ` (${fixed(r.temporalNoisePx, 3)} px)`}`,
      verdict: r.verdicts.noise,
    },
    {
      row: 'subpixel',
      value: r.subpixelRmsPx === null ? '—' : `${fixed(r.subpixelRmsPx, 3)} px`,
      verdict: r.verdicts.subpixel,
    },
  ] as const;
}

interface LayerProps {
  probe: AccuracyProbeState;
  canvas: HTMLCanvasElement | null;
  image: { width: number; height: number };
  dragRegion: Region | null;
}

/** Region, menu, dialog, progress and result drawn over the depth pane. */
export function AccuracyLayer({ probe, canvas, image, dragRegion }: LayerProps) {
  const { t } = useTranslation();
  const shown = dragRegion ?? probe.region;
  let box: { left: number; top: number; scale: number } | null = null;
  if (canvas && shown) {
    const rect = canvas.getBoundingClientRect();
    const parent = canvas.parentElement?.getBoundingClientRect() ?? rect;
    const scale = Math.min(rect.width / image.width, rect.height / image.height);
    box = {
      left: rect.left - parent.left + (rect.width - image.width * scale) / 2,
      top: rect.top - parent.top + (rect.height - image.height * scale) / 2,
      scale,
    };
  }
  const r = probe.result;
  return (
    <>
      {shown && box && (
        <div
          data-testid="accuracy-roi"
          className={`pointer-events-none absolute border-2 border-emerald-400 ${dragRegion ? 'border-solid' : 'border-dashed'}`}
          style={{
            left: box.left + shown.left * box.scale,
            top: box.top + shown.top * box.scale,
            width: shown.width * box.scale,
            height: shown.height * box.scale,
          }}
        />
      )}
      {probe.menu && (
        <div
          role="menu"
          className="absolute z-20 w-36 rounded-md bg-white p-1 text-sm shadow-lg dark:bg-stone-800"
          style={{ left: probe.menu.x, top: probe.menu.y }}
        >
          <button
            type="button"
            role="menuitem"
            onClick={probe.openDialog}
            className="w-full rounded px-2 py-1 text-left hover:bg-stone-100 dark:hover:bg-stone-700"
          >
            {t('live.accuracy.measure')}
          </button>
        </div>
      )}
      {probe.running && (
        <div
          role="status"
          data-testid="accuracy-progress"
          className="absolute left-1/2 top-2 flex -translate-x-1/2 items-center gap-2 rounded-full bg-stone-900/90 px-3 py-1 text-xs text-white"
        >
          <Loader2 className="size-3 animate-spin" aria-hidden="true" />
          {probe.progress && probe.progress.requested > 0
            ? t('live.accuracy.runningProgress', { used: probe.progress.used, total: probe.progress.requested })
            : t('live.accuracy.running')}
        </div>
      )}
      {r && (
        <div
          data-testid="accuracy-result"
          className="absolute left-2 top-2 z-10 max-w-[22rem] rounded-lg bg-stone-900/90 p-2 text-[11px] text-stone-100"
        >
          <table>
            <tbody>
              {resultRows(r, t('live.accuracy.tilt')).map(({ row, value, verdict }) => (
                <tr key={row} data-row={row} data-verdict={verdict ?? ''}>
                  <td className="pr-2 text-stone-300">
                    <span className="inline-flex items-center gap-1">
                      {t(`live.accuracy.${row}`)}
                      <Tip label={t(`live.accuracy.explain.${row}`)}>
                        <CircleHelp className="size-3 text-stone-500" aria-label={t(`live.accuracy.explain.${row}`)} />
                      </Tip>
                    </span>
                  </td>
                  <td className={`font-mono ${verdict ? verdictColour[verdict] : ''}`}>{value}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <p className="mt-1 text-stone-300">
            {t('live.accuracy.note', {
              frames: r.framesUsed,
              fps: fixed(r.fps, 1),
              outliers: fixed(r.outlierRatio * 100, 1),
              drift: fixed(r.driftMm, 1),
            })}
          </p>
          <p className="text-stone-300">
            {r.reference
              ? t('live.accuracy.reference', {
                  distance: fixed(r.reference.distanceMm, 0),
                  mmPerPx: fixed(r.reference.mmPerPx, 1),
                  quantization: fixed(r.reference.quantizationMm, 1),
                  noiseLow: fixed(r.reference.noiseExpectedMm[0], 1),
                  noiseHigh: fixed(r.reference.noiseExpectedMm[1], 1),
                })
              : t('live.accuracy.referenceMissing')}
            {r.baselineMm !== null && r.baselineSource
              ? ` · ${t('live.accuracy.baselineSource', {
                  baseline: fixed(r.baselineMm, 2),
                  source: t(
                    r.baselineSource === 'manual'
                      ? 'live.accuracy.baselineSourceManual'
                      : 'live.accuracy.baselineSourceStation',
                  ),
                })}`
              : ''}
          </p>
          {r.note && (
            <p role="alert" className="mt-1 text-amber-300">
              {r.note}
            </p>
          )}
        </div>
      )}
      {probe.dialog && (
        <div className="absolute inset-0 z-30 flex items-center justify-center bg-stone-950/50">
          <form
            role="dialog"
            aria-label={t('live.accuracy.title')}
            data-testid="accuracy-dialog"
            className="w-72 rounded-xl bg-white p-4 text-sm text-stone-800 shadow-xl dark:bg-stone-900 dark:text-stone-100"
            onSubmit={(event) => {
              event.preventDefault();
              void probe.start();
            }}
          >
            <h2 className="mb-3 font-semibold">{t('live.accuracy.title')}</h2>
            <label className="block text-xs">
              {t('live.accuracy.distance')}
              <input
                value={probe.distance}
                onChange={(e) => probe.setDistance(e.target.value)}
                placeholder="1000"
                className="mt-1 w-full rounded border border-stone-300 px-2 py-1 dark:border-stone-700 dark:bg-stone-800"
              />
            </label>
            <p className="mt-0.5 text-[11px] text-stone-500">{t('live.accuracy.distanceHint')}</p>
            <label className="mt-2 block text-xs">
              {t('live.accuracy.baseline')}
              <input
                value={probe.baseline}
                onChange={(e) => probe.setBaseline(e.target.value)}
                placeholder="—"
                className="mt-1 w-full rounded border border-stone-300 px-2 py-1 dark:border-stone-700 dark:bg-stone-800"
              />
            </label>
            <p className="mt-0.5 text-[11px] text-stone-500">{t('live.accuracy.baselineHint')}</p>
            {probe.error && (
              <p role="alert" className="mt-2 break-words text-xs text-red-600">
                {probe.error}
              </p>
            )}
            <div className="mt-3 flex justify-end gap-2">
              <button
                type="button"
                disabled={probe.running}
                onClick={probe.closeDialog}
                className="rounded px-3 py-1 text-stone-600 disabled:opacity-50"
              >
                {t('live.accuracy.cancel')}
              </button>
              <button
                type="submit"
                disabled={probe.running || probe.distance.trim() === ''}
                className="rounded bg-teal-700 px-3 py-1 text-white disabled:opacity-50"
              >
                {probe.running ? t('live.accuracy.running') : t('live.accuracy.start')}
              </button>
            </div>
          </form>
        </div>
      )}
    </>
  );
}
