// Snapshot and record buttons beside the device name, the recording status chip with its running clock,
// and the toast that says where a capture went. Rebuilt for every session, so nothing crosses sessions.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Camera, Circle, Loader2, Square } from 'lucide-react';
import { desktopBoundary } from '../boundary/desktopBoundary';
import { isSessionGone } from '../live/liveLoop';
import type { RecordingStatus } from '../boundary/schemas';
import { getLiveFrames, useLiveFrames, views } from '../live/liveFrameStore';
import { Tip } from '../shell/Tip';

export const statusIntervalMs = 1000;
export const toastMs = 5000;

/** Hours, minutes and seconds of at least two digits each; hours are not wrapped. */
export function clockText(elapsedMs: number): string {
  const total = Math.max(0, Math.floor(elapsedMs / 1000));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

function startTime(status: RecordingStatus, fallback: number | null): number {
  const started = status.startedAtUnixMs === undefined ? NaN : Number(status.startedAtUnixMs);
  if (Number.isSafeInteger(started) && started > 0) return started;
  return fallback ?? Date.now();
}

type Toast = { kind: 'snapshot' | 'recordingStarted' | 'recording'; path: string } | { kind: 'unavailable' };

interface Props {
  sessionId: string | null;
  serial: string | null;
  recordingSupported: boolean;
  /** Why a capture cannot run now when there is no live session to capture from (translated text). */
  unavailableReason: string;
  onError(failure: unknown): void;
}

export function CaptureControls({ sessionId, serial, recordingSupported, unavailableReason, onError }: Props) {
  const { t } = useTranslation();
  const live = useLiveFrames(views.anythingLive);
  const [status, setStatus] = useState<RecordingStatus | null>(null);
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [snapshotting, setSnapshotting] = useState(false);
  const [action, setAction] = useState<'start' | 'stop' | null>(null);
  const [toast, setToast] = useState<Toast | null>(null);
  const [now, setNow] = useState(Date.now());
  const generation = useRef(0);
  const inFlight = useRef(false);
  const alive = useRef(true);
  const lastError = useRef<string | null>(null);
  const startedRef = useRef<number | null>(null);
  startedRef.current = startedAt;
  const capturePossible = sessionId !== null && live && serial !== null;
  const active = status?.active === true;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const take = (reply: RecordingStatus) => {
    setStatus(reply);
    if (reply.active) {
      setStartedAt(startTime(reply, startedRef.current));
    } else {
      setStartedAt(null);
      if (reply.error && reply.error !== lastError.current) onError(new Error(reply.error));
    }
    lastError.current = reply.error;
  };

  // Read once per session; then every second while a recording is active (the clock ticks with it).
  useEffect(() => {
    if (!sessionId) return;
    let cancelled = false;
    const read = async () => {
      if (inFlight.current) return;
      const noted = generation.current;
      try {
        const reply = await desktopBoundary.getRecordingStatus(sessionId);
        if (cancelled || !alive.current || noted !== generation.current || inFlight.current) return;
        if (reply) take(reply);
        else setStatus(null);
      } catch (failure) {
        if (!cancelled) onError(failure);
      }
    };
    if (status === null || !active) {
      if (status === null) void read();
      return () => {
        cancelled = true;
      };
    }
    const timer = window.setInterval(() => {
      setNow(Date.now());
      void read();
    }, statusIntervalMs);
    return () => {
      cancelled = true;
      window.clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, active]);

  useEffect(() => {
    if (!toast) return;
    const timer = window.setTimeout(() => setToast(null), toastMs);
    return () => window.clearTimeout(timer);
  }, [toast]);

  // A press without a session says why instead of doing nothing; so does a capture whose session went meanwhile.
  const unavailable = () => setToast({ kind: 'unavailable' });
  const failed = (failure: unknown) => {
    if (alive.current && isSessionGone(failure)) unavailable();
    onError(failure);
  };

  const snapshot = async () => {
    const target = sessionId ?? getLiveFrames().frameSet?.sessionId;
    if (!capturePossible || !target) return unavailable();
    setSnapshotting(true);
    setToast(null);
    try {
      const reply = await desktopBoundary.chooseSnapshot(target);
      if (reply && alive.current) setToast({ kind: 'snapshot', path: reply.path });
    } catch (failure) {
      failed(failure);
    } finally {
      if (alive.current) setSnapshotting(false);
    }
  };

  const record = async () => {
    if (inFlight.current) return;
    if (!active && (!capturePossible || !sessionId || !serial)) return unavailable();
    if (!sessionId || !serial) return;
    const kind = active ? 'stop' : 'start';
    generation.current += 1;
    inFlight.current = true;
    setAction(kind);
    setToast(null);
    try {
      const reply =
        kind === 'stop'
          ? await desktopBoundary.stopRecording(sessionId)
          : await desktopBoundary.chooseRecording(sessionId, serial);
      if (!alive.current) return;
      if (!reply) {
        setStatus(null);
        return;
      }
      setStatus(reply);
      lastError.current = reply.error;
      if (reply.active) {
        setStartedAt(startTime(reply, null));
        setNow(Date.now());
        setToast({ kind: 'recordingStarted', path: reply.destination });
      } else {
        setStartedAt(null);
        if (reply.error) onError(new Error(reply.error));
        else if (kind === 'stop') setToast({ kind: 'recording', path: reply.destination });
      }
    } catch (failure) {
      failed(failure);
    } finally {
      inFlight.current = false;
      if (alive.current) setAction(null);
    }
  };

  const actionText =
    action === 'stop' ? t('capture.finishingRecording') : action === 'start' ? t('capture.startingRecording') : null;
  const toastText =
    toast && toast.kind !== 'unavailable'
      ? t(
          toast.kind === 'snapshot'
            ? 'capture.saved'
            : toast.kind === 'recordingStarted'
              ? 'capture.recordingStarted'
              : 'capture.recordingSaved',
          { folder: toast.path },
        )
      : '';
  const dimmed = 'aria-disabled:opacity-50';

  return (
    <div className="flex items-center gap-2" data-testid="capture-controls">
      <Tip label={snapshotting ? t('capture.saving') : t('capture.snapshotHint')}>
        <button
          type="button"
          aria-label={snapshotting ? t('capture.saving') : t('capture.snapshot')}
          aria-disabled={!capturePossible}
          disabled={snapshotting}
          onClick={() => void snapshot()}
          className={`flex items-center gap-1.5 rounded-lg border border-stone-300 bg-white px-2.5 py-1.5 text-xs disabled:opacity-50 ${dimmed} dark:border-stone-700 dark:bg-stone-900`}
        >
          {snapshotting ? <Loader2 className="size-3.5 animate-spin" /> : <Camera className="size-3.5" />}
          {snapshotting ? t('capture.saving') : t('capture.snapshot')}
        </button>
      </Tip>
      <Tip label={actionText ?? (active ? t('capture.stopRecording') : t('capture.recordingHint'))}>
        <button
          type="button"
          aria-pressed={active}
          aria-label={actionText ?? (active ? t('capture.stopRecording') : t('capture.startRecording'))}
          aria-disabled={!active && !capturePossible}
          disabled={action !== null || (!active && !recordingSupported)}
          onClick={() => void record()}
          className={`flex items-center gap-1.5 rounded-lg px-2.5 py-1.5 text-xs text-white disabled:opacity-50 ${dimmed} ${active ? 'bg-red-600' : 'bg-teal-700'}`}
        >
          {action ? (
            <Loader2 className="size-3.5 animate-spin" />
          ) : active ? (
            <Square className="size-3.5" />
          ) : (
            <Circle className="size-3.5" />
          )}
          {actionText ?? (active ? t('capture.stopRecording') : t('capture.startRecording'))}
        </button>
      </Tip>
      {(active || action) && (
        <span
          role="status"
          data-testid="recording-status"
          className="flex items-center gap-1.5 rounded-full bg-red-50 px-2.5 py-1 text-xs text-red-700 dark:bg-red-950 dark:text-red-200"
        >
          {/* Dimmed every other tick of the clock rather than by a CSS animation: an animation has the
              window composited at the display's rate, which without a GPU costs the live panes their frames. */}
          <span
            className={`size-2 rounded-full bg-red-600 ${Math.floor(now / 1000) % 2 ? 'opacity-50' : ''}`}
            aria-hidden="true"
          />
          {actionText ?? t('capture.recording')}
          {active && startedAt !== null && (
            <span className="font-mono" data-testid="recording-clock">
              {clockText(now - startedAt)}
            </span>
          )}
          {active && status && (
            <span className="font-mono text-[11px] opacity-80">
              {t('capture.written', { count: Number(status.writtenFrameSets) })} ·{' '}
              {t('capture.dropped', { count: Number(status.droppedFrameSets) })}
            </span>
          )}
        </span>
      )}
      {toast?.kind === 'unavailable' && (
        <span
          role="alert"
          data-testid="capture-unavailable"
          className="max-w-[28rem] rounded-full bg-amber-50 px-2.5 py-1 text-xs text-amber-900 dark:bg-amber-950 dark:text-amber-100"
        >
          {unavailableReason}
        </span>
      )}
      {toast && toast.kind !== 'unavailable' && (
        <span
          role="status"
          data-testid="capture-toast"
          title={toast.path}
          className="max-w-[28rem] truncate rounded-full bg-emerald-50 px-2.5 py-1 text-xs text-emerald-800 dark:bg-emerald-950 dark:text-emerald-200"
        >
          {toastText}
        </span>
      )}
    </div>
  );
}
