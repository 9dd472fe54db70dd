// The recording preview page: the user opens a local .mcap file, the reader worker indexes it, and the
// page shows one synchronized frame set at a time (coloured depth, left and right infrared), steps through
// them and plays them back at the pace of the device timestamps. Nothing leaves the page.
import { useCallback, useEffect, useRef, useState, type ChangeEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { ChevronLeft, ChevronRight, FolderOpen, Languages, Pause, Play } from 'lucide-react';
import { colourDepthImage, type DepthRange } from './depthColour';
import { delayUntil, secondsSince, type PlaybackAnchor } from './playback';
import type { FrameAnswer } from './recording';
import { useRecordingReader } from './useRecordingReader';

const speeds = [0.5, 1, 2, 4];
const depthMaxima = [2000, 5000, 10000];
const depthMinimum = 200;
const streams = [1, 2, 3] as const;

const buttonShape =
  'inline-flex items-center gap-1.5 rounded-lg border px-3 py-1.5 text-sm disabled:cursor-not-allowed disabled:opacity-40';
const button = `${buttonShape} border-stone-300 bg-white hover:bg-stone-50 dark:border-stone-700 dark:bg-stone-900`;
const primaryButton = `${buttonShape} cursor-pointer border-teal-800 bg-teal-700 text-white hover:bg-teal-800`;

export function McapPreviewPage() {
  const { t, i18n } = useTranslation();
  const anchor = useRef<PlaybackAnchor | null>(null);
  const canvasRefs = {
    1: useRef<HTMLCanvasElement>(null),
    2: useRef<HTMLCanvasElement>(null),
    3: useRef<HTMLCanvasElement>(null),
  };
  const [playing, setPlaying] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [range, setRange] = useState<DepthRange>({ minimum: depthMinimum, maximum: 5000 });
  const [drawnPosition, setDrawnPosition] = useState(-1);
  const stopPlaying = useCallback(() => setPlaying(false), []);
  const reader = useRecordingReader(stopPlaying);
  const { fileName, frames, position, answer, indexing, progress, loading, error, requestPosition, isLatest } = reader;

  useEffect(() => {
    document.documentElement.lang = i18n.language;
  }, [i18n.language]);

  const open = (file: File) => {
    setPlaying(false);
    setDrawnPosition(-1);
    for (const ref of Object.values(canvasRefs)) {
      const canvas = ref.current;
      if (!canvas) continue;
      canvas.getContext('2d')?.clearRect(0, 0, canvas.width, canvas.height);
      delete canvas.dataset.frameSetId;
    }
    reader.open(file);
  };

  const onFile = (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    // Cleared so that choosing the same file again opens it again.
    event.target.value = '';
    if (file) open(file);
  };

  // Draw each new answer (and again when the depth range changes); stale drawings are dropped.
  useEffect(() => {
    if (!answer) return;
    let cancelled = false;
    const bitmaps: ImageBitmap[] = [];
    void (async () => {
      try {
        const drawn = await Promise.all(
          answer.frame.images.map(async (image) => {
            if (image.stream === 1) return { image, pixels: colourDepthImage(image, range) };
            const bitmap = await createImageBitmap(
              new Blob([image.bytes as Uint8Array<ArrayBuffer>], { type: 'image/jpeg' }),
            );
            bitmaps.push(bitmap);
            return { image, bitmap };
          }),
        );
        if (cancelled || !isLatest(answer.requestId)) return;
        for (const { image, pixels, bitmap } of drawn as {
          image: FrameAnswer['images'][number];
          pixels?: Uint8ClampedArray<ArrayBuffer>;
          bitmap?: ImageBitmap;
        }[]) {
          const canvas = canvasRefs[image.stream as 1 | 2 | 3]?.current;
          const context = canvas?.getContext('2d');
          if (!canvas || !context) continue;
          if (pixels) {
            canvas.width = image.width;
            canvas.height = image.height;
            context.putImageData(new ImageData(pixels, image.width, image.height), 0, 0);
          } else if (bitmap) {
            canvas.width = bitmap.width;
            canvas.height = bitmap.height;
            context.drawImage(bitmap, 0, 0);
          }
          canvas.dataset.frameSetId = answer.frame.id;
        }
        setDrawnPosition(answer.position);
      } catch (failure) {
        if (cancelled) return;
        reader.showError(failure instanceof Error ? failure.message : String(failure));
        setPlaying(false);
      } finally {
        for (const bitmap of bitmaps) bitmap.close();
      }
    })();
    return () => {
      cancelled = true;
    };
    // The canvases are refs that live as long as the page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [answer, range]);

  // Playback: the next frame is asked for only once the current one is drawn, when its device time is due.
  useEffect(() => {
    if (!playing || loading || !answer || answer.position !== drawnPosition || !anchor.current) return;
    const next = drawnPosition + 1;
    if (next >= frames.length) {
      setPlaying(false);
      return;
    }
    const delay = delayUntil(BigInt(frames[next].deviceTimestampUs), anchor.current, speed, performance.now());
    const timer = window.setTimeout(() => requestPosition(next), delay);
    return () => window.clearTimeout(timer);
  }, [playing, loading, answer, drawnPosition, frames, speed, requestPosition]);

  const ready = !indexing && frames.length > 0 && reader.hasWorker;
  const disabled = indexing || frames.length === 0;
  const last = frames.length - 1;

  const play = () => {
    const start = position >= last ? 0 : position;
    anchor.current = { pageTimeMs: performance.now(), deviceUs: BigInt(frames[start].deviceTimestampUs) };
    setPlaying(true);
    if (start !== position) requestPosition(start);
  };

  const step = (next: number) => {
    setPlaying(false);
    requestPosition(next);
  };

  const changeSpeed = (value: number) => {
    setSpeed(value);
    if (frames[position])
      anchor.current = { pageTimeMs: performance.now(), deviceUs: BigInt(frames[position].deviceTimestampUs) };
  };

  const switchLanguage = () => void i18n.changeLanguage(i18n.language === 'en' ? 'zh-CN' : 'en');

  const first = frames[0]?.deviceTimestampUs;
  const duration = first && frames.length ? secondsSince(frames[last].deviceTimestampUs, first) : '0.00';
  const current = first && frames[position] ? secondsSince(frames[position].deviceTimestampUs, first) : '0.00';
  const shownId = answer && drawnPosition >= 0 ? answer.frame.id : '—';

  return (
    <div className="mcap-page flex h-screen flex-col gap-4 bg-stone-100 p-5 text-stone-900 dark:bg-stone-950 dark:text-stone-100">
      <header className="flex flex-wrap items-center justify-between gap-3">
        <div>
          <h1 className="text-xl font-semibold">{t('mcapWeb.title')}</h1>
          <p className="text-sm text-stone-500">{t('mcapWeb.localOnly')}</p>
        </div>
        <div className="flex items-center gap-2">
          <button type="button" className={button} onClick={switchLanguage} data-testid="mcap-language">
            <Languages className="size-4" aria-hidden="true" />
            {i18n.language === 'en' ? 'Chinese' : 'English'}
          </button>
          <label className={primaryButton}>
            <FolderOpen className="size-4" aria-hidden="true" />
            {t('mcapWeb.open')}
            <input data-testid="mcap-file" type="file" accept=".mcap" className="sr-only" onChange={onFile} />
          </label>
        </div>
      </header>

      <section className="flex flex-col gap-1 text-sm" data-testid="mcap-status">
        <p className="font-mono" data-testid="mcap-file-name">
          {fileName ?? t('mcapWeb.noFile')}
        </p>
        {indexing && (
          <p data-testid="mcap-indexing">
            {t('mcapWeb.indexing')} {progress}
          </p>
        )}
        {ready && (
          <p data-testid="mcap-summary">
            {t('mcapWeb.frames', { count: frames.length })} · {duration} s
          </p>
        )}
        {error !== null && (
          <p
            role="alert"
            data-testid="mcap-error"
            className="rounded-lg border border-red-300 bg-red-50 px-3 py-2 text-red-800 dark:border-red-800 dark:bg-red-950 dark:text-red-200"
          >
            {t('mcapWeb.loadFailed')}: <span data-testid="mcap-error-text">{error}</span>
          </p>
        )}
        {fileName === null && <p className="text-stone-500">{t('mcapWeb.hint')}</p>}
      </section>

      <section className="grid min-h-0 flex-1 grid-cols-[2fr_1fr] grid-rows-2 gap-3">
        {streams.map((streamId) => (
          <figure
            key={streamId}
            className={`flex min-h-0 flex-col overflow-hidden rounded-xl border border-stone-200 bg-stone-900 dark:border-stone-800 ${streamId === 1 ? 'row-span-2' : ''}`}
          >
            <figcaption className="bg-stone-800 px-3 py-1.5 text-xs text-stone-200">
              {t(streamId === 1 ? 'mcapWeb.depth' : streamId === 2 ? 'mcapWeb.left' : 'mcapWeb.right')}
            </figcaption>
            <div className="flex min-h-0 flex-1 items-center justify-center p-2">
              <canvas
                ref={canvasRefs[streamId]}
                data-testid={`mcap-canvas-${streamId}`}
                className="mcap-canvas"
                width={1}
                height={1}
              />
            </div>
          </figure>
        ))}
      </section>

      <section className="flex flex-wrap items-center gap-3 text-sm" aria-label={t('mcapWeb.timeline')}>
        <button
          type="button"
          className={button}
          disabled={disabled || position <= 0}
          onClick={() => step(position - 1)}
          data-testid="mcap-previous"
          aria-label={t('mcapWeb.previous')}
        >
          <ChevronLeft className="size-4" aria-hidden="true" />
        </button>
        <button
          type="button"
          className={button}
          disabled={disabled}
          onClick={() => (playing ? setPlaying(false) : play())}
          data-testid="mcap-play"
          aria-label={playing ? t('mcapWeb.pause') : t('mcapWeb.play')}
        >
          {playing ? <Pause className="size-4" aria-hidden="true" /> : <Play className="size-4" aria-hidden="true" />}
          {playing ? t('mcapWeb.pause') : t('mcapWeb.play')}
        </button>
        <button
          type="button"
          className={button}
          disabled={disabled || position >= last}
          onClick={() => step(position + 1)}
          data-testid="mcap-next"
          aria-label={t('mcapWeb.next')}
        >
          <ChevronRight className="size-4" aria-hidden="true" />
        </button>
        <label className="flex items-center gap-1">
          {t('mcapWeb.speed')}
          <select
            data-testid="mcap-speed"
            value={speed}
            onChange={(event) => changeSpeed(Number(event.target.value))}
            className="rounded-md border border-stone-300 bg-white px-2 py-1 dark:border-stone-700 dark:bg-stone-900"
          >
            {speeds.map((value) => (
              <option key={value} value={value}>
                {value}×
              </option>
            ))}
          </select>
        </label>
        <span className="font-mono" data-testid="mcap-time">
          {current} / {duration} s
        </span>
        <input
          data-testid="mcap-timeline"
          type="range"
          aria-label={t('mcapWeb.timeline')}
          className="min-w-48 flex-1"
          min={0}
          max={Math.max(0, last)}
          value={position}
          disabled={disabled}
          onChange={(event) => step(Number(event.target.value))}
        />
        <span data-testid="mcap-frame-id">
          {t('mcapWeb.frameId')}: {shownId}
        </span>
        <span data-testid="mcap-frame-counter">
          {t('mcapWeb.frame')}: {ready ? position + 1 : 0} / {frames.length}
        </span>
        <label className="flex items-center gap-1">
          {t('mcapWeb.range')}
          <select
            data-testid="mcap-range"
            value={range.maximum}
            onChange={(event) => setRange({ minimum: depthMinimum, maximum: Number(event.target.value) })}
            className="rounded-md border border-stone-300 bg-white px-2 py-1 dark:border-stone-700 dark:bg-stone-900"
          >
            {depthMaxima.map((maximum) => (
              <option key={maximum} value={maximum}>
                {depthMinimum}–{maximum} mm
              </option>
            ))}
          </select>
        </label>
      </section>
    </div>
  );
}
