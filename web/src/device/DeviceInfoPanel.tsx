// The inspector's "Device information" section: serial, USB identity, firmware and calibration time read
// over the camera's USB file service, and the firmware and calibration updates with their progress. An
// update counts as done only once the camera was seen gone and back, or reports another version or time, or
// (a same-version update with a restart too quick to see) answered every poll with the package's version.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AlertCircle, CheckCircle2, Loader2, RefreshCw } from 'lucide-react';
import { chooseOpenPath, desktopBoundary, uploadCalibrationUsb, uploadFirmwareUsb } from '../boundary/desktopBoundary';
import type { DeviceSummary, UploadProgress, UsbDeviceInfo } from '../boundary/schemas';
import { createUnlockGesture } from '../shell/SideSections';

export const restartPollMs = 1500;
export const restartPolls = 5;

type Phase = 'idle' | 'uploading' | 'installing' | 'waiting' | 'reconnecting' | 'success' | 'error';
type Kind = 'firmware' | 'calibration';

/** A failure's message with "colon and space" turned into one space, plus the hint when the USB service is missing. */
export function errorText(failure: unknown, hint: string): string {
  const message = failure instanceof Error ? failure.message : String(failure);
  const text = message.replace(/[:：]\s+/g, ' ').trim();
  const missing =
    /file[ -]service interface/i.test(text) || text.includes('USB 文件服务接口') || text.includes('WinUSB 文件服务');
  return missing ? `${text} ${hint}` : text;
}

/** Seconds since 1970 as local "YYYY/MM/DD HH:MM:SS". */
export function localTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** Whether the camera now reports something other than before the update. */
export function infoChanged(before: UsbDeviceInfo | null, after: UsbDeviceInfo): boolean {
  if (!before) return false;
  return before.firmwareVersion !== after.firmwareVersion || before.calibrationMtime !== after.calibrationMtime;
}

/** The firmware version a package installs, as the camera names it: the file name without ".tar.gz". */
export function packageVersion(path: string): string | null {
  const name = path.split(/[\\/]/).pop() ?? '';
  const stem = name.replace(/\.tar\.gz$/i, '');
  return stem && stem !== name ? stem : null;
}

interface Props {
  device: DeviceSummary | null;
  reconnect(serial: string): Promise<boolean>;
  onUnlockLogs(): void;
}

export function DeviceInfoPanel({ device, reconnect, onUnlockLogs }: Props) {
  const { t } = useTranslation();
  const serial = device?.serial ?? null;
  const [info, setInfo] = useState<UsbDeviceInfo | null>(null);
  const [infoError, setInfoError] = useState('');
  const [reading, setReading] = useState(false);
  const [phase, setPhase] = useState<Phase>('idle');
  const [kind, setKind] = useState<Kind>('firmware');
  const [progress, setProgress] = useState<UploadProgress | null>(null);
  const [message, setMessage] = useState('');
  const [dismissed, setDismissed] = useState(false);
  const target = useRef<string | null>(null);
  const before = useRef<UsbDeviceInfo | null>(null);
  const seenGone = useRef(false);
  // The version the uploaded firmware package should bring; null for a calibration update.
  const expectedVersion = useRef<string | null>(null);
  const lastAnswer = useRef<UsbDeviceInfo | null>(null);
  // Only the newest read of the camera selected now may fill the facts: an older read, or one of the
  // camera selected before, would show another camera's firmware and calibration time.
  const latestRead = useRef(0);
  const selected = useRef(serial);
  selected.current = serial;
  const gesture = useRef(createUnlockGesture());
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const busy = phase === 'uploading' || phase === 'installing' || phase === 'waiting' || phase === 'reconnecting';

  const readInfo = async (quiet = false, forSerial = serial): Promise<boolean> => {
    if (!forSerial) {
      latestRead.current += 1;
      setInfo(null);
      setInfoError('');
      setReading(false);
      return false;
    }
    // A restart poll for an update target that is no longer selected leaves the facts alone.
    const shown = forSerial === selected.current;
    if (shown) latestRead.current += 1;
    const noted = latestRead.current;
    const current = () => shown && noted === latestRead.current && forSerial === selected.current;
    if (shown) setReading(true);
    if (!quiet) setInfoError('');
    try {
      const reply = await desktopBoundary.queryDeviceInfo(forSerial);
      if (current()) {
        setInfo(reply);
        setInfoError('');
      }
      if (phaseRef.current === 'waiting') {
        // Still the old camera answering before it restarted: not yet done, unless the poll ends (below)
        // with a camera that answered throughout and reports the version it was given.
        if (!seenGone.current && !infoChanged(before.current, reply)) {
          lastAnswer.current = reply;
          return false;
        }
        setPhase('reconnecting');
      }
      return true;
    } catch (failure) {
      if (phaseRef.current === 'waiting') seenGone.current = true;
      if (!quiet && current()) {
        setInfo(null);
        setInfoError(errorText(failure, t('deviceInfo.usbFileServiceMissing')));
      }
      return false;
    } finally {
      if (current()) setReading(false);
    }
  };

  useEffect(() => {
    setInfo(null);
    void readInfo();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [serial]);

  // Restart poll: every 1500 ms a quiet read, at most 5 polls.
  useEffect(() => {
    if (phase !== 'waiting' || !target.current) return;
    let polls = 0;
    let stopped = false;
    const timer = window.setInterval(() => {
      polls += 1;
      const noted = polls;
      void readInfo(true, target.current).then((ok) => {
        if (stopped) return;
        if (ok) {
          stopped = true;
          window.clearInterval(timer);
        } else if (noted >= restartPolls) {
          stopped = true;
          window.clearInterval(timer);
          // A camera that restarts between two polls is never seen gone; after a same-version update it
          // also reports what it did before. Answering every poll with the package's version is done.
          const answer = lastAnswer.current;
          const expected = expectedVersion.current;
          if (!seenGone.current && expected !== null && answer?.firmwareVersion === expected) {
            setPhase('reconnecting');
            return;
          }
          setPhase('error');
          setMessage(t('deviceInfo.restartTimeout'));
        }
      });
    }, restartPollMs);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [phase]);

  useEffect(() => {
    if (phase !== 'reconnecting' || !target.current) return;
    let active = true;
    reconnect(target.current)
      .catch(() => false)
      .then((ok) => {
        if (!active) return;
        if (ok) setPhase('success');
        else {
          setPhase('error');
          setMessage(t('deviceInfo.reconnectFailed'));
        }
      });
    return () => {
      active = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [phase]);

  useEffect(() => {
    if (phase !== 'success' && phase !== 'error') return;
    const timer = window.setTimeout(() => setDismissed(true), phase === 'success' ? 6000 : 12000);
    return () => window.clearTimeout(timer);
  }, [phase]);

  const update = async (which: Kind) => {
    if (!serial) return;
    target.current = serial;
    setKind(which);
    setDismissed(false);
    let path: string | null;
    try {
      path = await chooseOpenPath({
        title: t(which === 'firmware' ? 'deviceInfo.chooseUsbFirmware' : 'deviceInfo.chooseCalibration'),
      });
    } catch {
      path = null;
    }
    if (!path) return;
    before.current = info;
    seenGone.current = false;
    lastAnswer.current = null;
    expectedVersion.current = which === 'firmware' ? packageVersion(path) : null;
    setPhase('uploading');
    setProgress(null);
    setInfoError('');
    setMessage(t(which === 'firmware' ? 'deviceInfo.uploadingUsbFirmware' : 'deviceInfo.uploadingUsbCalibration'));
    const onProgress = (p: UploadProgress) => {
      setProgress(p);
      if (p.totalBytes > 0 && p.sentBytes >= p.totalBytes)
        setPhase((current) => (current === 'uploading' ? 'installing' : current));
    };
    try {
      await (which === 'firmware'
        ? uploadFirmwareUsb(serial, path, onProgress)
        : uploadCalibrationUsb(serial, path, onProgress));
      setPhase('waiting');
      setMessage('');
    } catch (failure) {
      setPhase('error');
      setMessage(errorText(failure, t('deviceInfo.usbFileServiceMissing')));
    }
  };

  const percent =
    progress && progress.totalBytes > 0
      ? Math.min(100, Math.round((progress.sentBytes / progress.totalBytes) * 100))
      : 0;
  const notice: Record<Exclude<Phase, 'idle'>, { title: string; text: string; bar: number | 'pulse' | null }> = {
    uploading: {
      title: t(kind === 'firmware' ? 'deviceInfo.updatingFirmware' : 'deviceInfo.updatingCalibration'),
      text: message,
      bar: percent,
    },
    installing: { title: t('deviceInfo.installingUpdate'), text: t('deviceInfo.installingUsbPackage'), bar: 100 },
    waiting: { title: t('deviceInfo.waitingForRestartTitle'), text: t('deviceInfo.waitingForRestartHint'), bar: 100 },
    reconnecting: { title: t('deviceInfo.reconnectingTitle'), text: t('deviceInfo.reconnectingHint'), bar: 'pulse' },
    success: {
      title: t(kind === 'firmware' ? 'deviceInfo.firmwareUpdatedTitle' : 'deviceInfo.calibrationUpdatedTitle'),
      text: t('deviceInfo.updateResultHint'),
      bar: null,
    },
    error: { title: t('deviceInfo.updateFailedTitle'), text: message, bar: null },
  };
  const shown = phase !== 'idle' && !dismissed ? notice[phase] : null;
  const fact = (value: string | null) => (reading ? t('deviceInfo.reading') : (value ?? t('deviceInfo.unreported')));
  const mtime = info?.calibrationMtime;

  return (
    <div data-testid="device-info" className="space-y-2">
      <div className="flex items-center justify-between">
        <span className="text-xs font-medium">{t('deviceInfo.usb')}</span>
        <button
          type="button"
          aria-label={t('deviceInfo.refresh')}
          title={t('deviceInfo.refresh')}
          disabled={!serial || reading || phase === 'uploading' || phase === 'installing' || phase === 'reconnecting'}
          onClick={() => void readInfo()}
          className="rounded p-1 disabled:opacity-40"
        >
          <RefreshCw className={`size-3.5 ${reading ? 'animate-spin' : ''}`} />
        </button>
      </div>
      <dl className="divide-y divide-stone-100 dark:divide-stone-800">
        {[
          {
            label: t('deviceInfo.serial'),
            value: serial ?? '—',
            testId: 'device-serial-row',
            onClick: () => gesture.current() && onUnlockLogs(),
          },
          { label: t('deviceInfo.usb'), value: device?.usbIdentity ?? '—' },
          {
            label: t('deviceInfo.firmware'),
            value: fact(info?.firmwareVersion ?? device?.firmware ?? null),
            testId: 'device-firmware',
          },
          {
            label: t('deviceInfo.calibrationTime'),
            value: fact(mtime ? localTime(mtime) : null),
            testId: 'device-calibration-time',
          },
        ].map((row) => (
          <div
            key={row.label}
            className="flex items-baseline justify-between gap-3 py-1.5"
            onClick={row.onClick}
            data-testid={row.testId}
          >
            <dt className="text-xs text-stone-500 dark:text-stone-400">{row.label}</dt>
            <dd className="truncate font-mono text-xs text-stone-800 dark:text-stone-200" title={row.value}>
              {row.value}
            </dd>
          </div>
        ))}
      </dl>
      {infoError && (
        <p role="status" data-testid="device-info-error" className="break-words text-xs text-red-600">
          {infoError}
        </p>
      )}
      {(['firmware', 'calibration'] as const).map((which) => (
        <button
          key={which}
          type="button"
          title={t(which === 'firmware' ? 'deviceInfo.usbOtaPlatformHint' : 'deviceInfo.usbCalibrationHint')}
          disabled={!serial || busy || reading}
          onClick={() => void update(which)}
          className="w-full rounded-lg border border-stone-300 px-3 py-1.5 text-xs disabled:opacity-50 dark:border-stone-700"
        >
          {t(which === 'firmware' ? 'deviceInfo.updateFirmware' : 'deviceInfo.updateCalibration')}
        </button>
      ))}
      {shown && (
        <div
          role={phase === 'error' ? 'alert' : 'status'}
          data-testid="update-notice"
          data-phase={phase}
          className="fixed bottom-4 right-4 z-50 w-[22rem] max-w-[22rem] rounded-xl border border-stone-200 bg-white p-3 text-sm shadow-xl dark:border-stone-700 dark:bg-stone-900"
        >
          <div className="flex items-start gap-2">
            {phase === 'success' ? (
              <CheckCircle2 className="size-4 text-emerald-600" />
            ) : phase === 'error' ? (
              <AlertCircle className="size-4 text-red-600" />
            ) : (
              <Loader2 className="size-4 animate-spin text-teal-600" />
            )}
            <div className="min-w-0 flex-1">
              <p className="font-medium">{shown.title}</p>
              <p className="break-words text-xs text-stone-600 dark:text-stone-300">{shown.text}</p>
              {shown.bar !== null && (
                <div className="mt-2 flex items-center gap-2">
                  <div className="h-1.5 flex-1 overflow-hidden rounded-full bg-stone-200 dark:bg-stone-700">
                    <div
                      className={`h-full bg-teal-600 ${shown.bar === 'pulse' ? 'w-1/3 animate-pulse' : ''}`}
                      style={shown.bar === 'pulse' ? undefined : { width: `${shown.bar}%` }}
                    />
                  </div>
                  {shown.bar !== 'pulse' && (
                    <span data-testid="update-percent" className="font-mono text-xs">
                      {shown.bar}%
                    </span>
                  )}
                </div>
              )}
            </div>
            {!busy && (
              <button type="button" onClick={() => setDismissed(true)} className="text-xs text-teal-700">
                {t('deviceInfo.closeUpdateResult')}
              </button>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
