// The inspector's "Exposure" section: reads the selected camera's exposure, writes the user's changes
// 400 ms after the last one, retries while the camera is busy, and restores the stored settings once per
// camera. After a refused write it reads the camera again, so it never shows values the camera lacks.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { desktopBoundary } from '../boundary/desktopBoundary';
import { toBoundaryError } from '../boundary/errors';
import type { ExposureSettings } from '../boundary/schemas';
import {
  clampForApply,
  defaultExposure,
  failureText,
  isBusy,
  isTransient,
  nextBackoff,
  sameSettings,
} from './exposureRules';

export const debounceMs = 400;
export const reapplyMs = 150;
const onWindows = () => /Windows/i.test(navigator.userAgent);

type Phase = 'idle' | 'reading' | 'applying' | 'applied' | 'error';

interface Props {
  serial: string | null;
  runtime: boolean;
  stored: ExposureSettings | null;
  onStore(settings: ExposureSettings): void;
}

export function ExposurePanel({ serial, runtime, stored, onStore }: Props) {
  const { t } = useTranslation();
  const [settings, setSettings] = useState<ExposureSettings>(defaultExposure);
  const [phase, setPhase] = useState<Phase>('idle');
  const [message, setMessage] = useState('');
  const [loaded, setLoaded] = useState(false);
  const m = useRef({
    generation: 0,
    edits: 0,
    dirty: false,
    inFlight: false,
    requested: false,
    retry: undefined as ReturnType<typeof setTimeout> | undefined,
    backoff: 1000,
    restored: null as string | null,
    settings: defaultExposure,
    /** A read of the current camera succeeded: before that the shown values are defaults, not the camera's. */
    loaded: false,
    alive: true,
  }).current;
  const props = useRef({ serial, runtime, stored, onStore });
  props.current = { serial, runtime, stored, onStore };

  const show = (failure: unknown) => {
    const text = failureText(failure, onWindows());
    setMessage('key' in text ? t(text.key) : text.text);
  };
  const schedule = (fn: () => void) => {
    clearTimeout(m.retry);
    const delay = m.backoff;
    m.backoff = nextBackoff(delay);
    const noted = m.generation;
    m.retry = setTimeout(() => {
      if (m.alive && noted === m.generation) fn();
    }, delay);
  };
  const setCurrent = (next: ExposureSettings) => {
    m.settings = next;
    setSettings(next);
  };

  /** `keepMessage`: a read after a refused write shows the camera's values beside the refusal. */
  const read = async (keepMessage = false) => {
    const target = props.current.serial;
    if (!target || !props.current.runtime) return;
    clearTimeout(m.retry);
    m.generation += 1;
    const noted = m.generation;
    m.dirty = false;
    m.requested = false;
    m.loaded = false;
    setLoaded(false);
    if (!keepMessage) {
      setPhase('reading');
      setMessage('');
    }
    try {
      const reply = await desktopBoundary.getDeviceExposure(target);
      if (!m.alive || noted !== m.generation) return;
      m.backoff = 1000;
      setCurrent(reply);
      m.loaded = true;
      setLoaded(true);
      if (!keepMessage) {
        setPhase('idle');
        setMessage('');
      }
      const saved = props.current.stored;
      if (saved && m.restored !== target) {
        m.restored = target;
        if (!sameSettings(saved, reply)) edit({ ...reply, ...saved });
      }
    } catch (failure) {
      if (!m.alive || noted !== m.generation) return;
      setLoaded(false);
      setPhase('error');
      const raw = toBoundaryError(failure).detail.raw;
      if (isTransient(raw)) {
        setMessage(t('exposure.notReady'));
        schedule(() => void read());
      } else show(failure);
    }
  };

  /**
   * `scheduledFor`: the camera a delayed apply was meant for; the apply is dropped when the selection moved
   * on meanwhile, so one camera's edits (or the defaults) never land on another.
   */
  const apply = async (scheduledFor?: string) => {
    const target = props.current.serial;
    if (!target || !props.current.runtime || !m.loaded) return;
    if (scheduledFor !== undefined && scheduledFor !== target) return;
    if (m.inFlight) {
      m.requested = true;
      return;
    }
    clearTimeout(m.retry);
    const edits = m.edits;
    const sent = clampForApply(m.settings);
    m.inFlight = true;
    m.generation += 1;
    const noted = m.generation;
    setPhase('applying');
    setMessage('');
    try {
      const reply = await desktopBoundary.applyDeviceExposure(target, sent);
      if (m.alive && noted === m.generation) {
        m.backoff = 1000;
        if (m.edits === edits) {
          m.dirty = false;
          setCurrent(reply);
        }
        setPhase('applied');
        props.current.onStore(reply);
      }
    } catch (failure) {
      if (m.alive && noted === m.generation) {
        setPhase('error');
        show(failure);
        if (isBusy(toBoundaryError(failure).detail.raw)) {
          m.requested = false;
          schedule(() => void apply(target));
        } else {
          m.dirty = false;
          m.inFlight = false;
          void read(true);
        }
      }
    } finally {
      m.inFlight = false;
      if (m.requested) {
        m.requested = false;
        if (m.dirty) {
          const noted = m.generation;
          setTimeout(() => {
            if (m.alive && noted === m.generation && m.dirty) void apply(target);
          }, reapplyMs);
        }
      }
    }
  };

  const edit = (next: ExposureSettings) => {
    setCurrent(next);
    m.dirty = true;
    m.edits += 1;
    if (!m.inFlight) {
      setPhase('idle');
      setMessage('');
    }
  };

  useEffect(() => {
    m.alive = true;
    return () => {
      m.alive = false;
      clearTimeout(m.retry);
    };
  }, [m]);

  // A new camera: defaults, then a fresh read.
  useEffect(() => {
    m.generation += 1;
    clearTimeout(m.retry);
    m.backoff = 1000;
    m.dirty = false;
    m.requested = false;
    m.loaded = false;
    setCurrent(defaultExposure);
    setLoaded(false);
    setPhase('idle');
    setMessage('');
    void read();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [serial, runtime]);

  // Debounce: one write 400 ms after the last change.
  useEffect(() => {
    if (!loaded || !m.dirty || !serial || !runtime) return;
    const timer = setTimeout(() => void apply(serial), debounceMs);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [settings, loaded]);

  const disabled = !serial || !runtime || !loaded || phase === 'reading';
  if (!serial || !runtime) {
    return <p data-testid="exposure-panel">{runtime ? t('exposure.connectHint') : t('exposure.desktopHint')}</p>;
  }
  return (
    <div className="space-y-3" data-testid="exposure-panel" data-phase={phase}>
      <label className="flex items-center justify-between text-xs">
        <span>{t('exposure.auto')}</span>
        <button
          type="button"
          role="switch"
          aria-checked={settings.aeEnabled}
          aria-label={t('exposure.autoLabel')}
          disabled={disabled}
          onClick={() =>
            edit({
              ...settings,
              aeEnabled: !settings.aeEnabled,
              aeSetpoint: !settings.aeEnabled && settings.aeSetpoint < 1 ? 50 : settings.aeSetpoint,
            })
          }
          className={`relative h-5 w-9 rounded-full disabled:opacity-50 ${settings.aeEnabled ? 'bg-teal-600' : 'bg-stone-300 dark:bg-stone-700'}`}
        >
          <span
            className={`absolute top-0.5 size-4 rounded-full bg-white ${settings.aeEnabled ? 'left-4' : 'left-0.5'}`}
          />
        </button>
      </label>
      <p className="text-[11px] text-stone-500">{t('exposure.operationHint')}</p>
      {settings.aeEnabled ? (
        <label className="block text-xs">
          <span className="flex justify-between">
            {t('exposure.setpoint')}
            <span className="font-mono">{settings.aeSetpoint}</span>
          </span>
          <input
            type="range"
            min={1}
            max={254}
            step={1}
            value={settings.aeSetpoint}
            disabled={disabled}
            aria-label={t('exposure.setpoint')}
            onChange={(e) => edit({ ...settings, aeSetpoint: Number(e.target.value) })}
            className="w-full"
          />
        </label>
      ) : (
        <>
          <label className="block text-xs">
            <span className="flex justify-between">
              {t('exposure.exposureTime')}
              <span className="font-mono" data-testid="shutter-value">
                {(settings.shutterUs / 1000).toFixed(1)} ms
              </span>
            </span>
            <input
              type="range"
              min={30}
              max={28000}
              step={10}
              value={settings.shutterUs}
              disabled={disabled}
              aria-label={t('exposure.exposureTime')}
              onChange={(e) => edit({ ...settings, shutterUs: Number(e.target.value) })}
              className="w-full"
            />
          </label>
          <label className="block text-xs">
            <span className="flex justify-between">
              {t('exposure.again')}
              <span className="font-mono">{(settings.againX100 / 100).toFixed(2)}×</span>
            </span>
            <input
              type="range"
              min={100}
              max={198}
              step={1}
              value={settings.againX100}
              disabled={disabled}
              aria-label={t('exposure.again')}
              onChange={(e) => edit({ ...settings, againX100: Number(e.target.value) })}
              className="w-full"
            />
          </label>
        </>
      )}
      <p
        aria-live="polite"
        data-testid="exposure-message"
        className={`min-h-4 text-xs ${phase === 'error' ? 'text-red-600' : 'text-stone-500'}`}
      >
        {message}
      </p>
    </div>
  );
}
