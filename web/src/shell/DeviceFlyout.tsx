// The device flyout of the title bar: connection status, the cameras of the last bootstrap, connect and
// disconnect. It stays open while the user connects and closes on Escape or a press outside it.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Camera, Check, ChevronDown, Unplug } from 'lucide-react';
import type { DeviceSummary } from '../boundary/schemas';
import type { SessionLoss } from '../live/liveLoop';
import { Tip } from './Tip';

// Our serials share their beginning and differ at their end, so a row shows the maker's prefix and the end.
const shownEnd = 8;

/**
 * The serial as a row shows it: "ORX…" and its last characters, more of them while another listed camera
 * ends the same way, the whole serial once nothing would be left out. Other makers' serials stay whole.
 */
export function shortSerial(serial: string, listed: readonly string[] = []): string {
  if (!serial.startsWith('ORX')) return serial;
  const rest = serial.slice(3);
  const sameEnd = (length: number) =>
    listed.some((other) => other !== serial && other.startsWith('ORX') && other.endsWith(rest.slice(-length)));
  let length = Math.min(shownEnd, rest.length);
  while (length < rest.length && sameEnd(length)) length += 1;
  return length < rest.length ? `ORX…${rest.slice(-length)}` : serial;
}

interface Props {
  devices: DeviceSummary[];
  connectedSerial: string | null;
  connected: boolean;
  connecting: boolean;
  /** The connected camera's live session ended without this page: it is offered for Connect again. */
  lost?: SessionLoss | null;
  onConnect(id: string): void;
  onDisconnect(): void;
}

export const lostStatusKeys: Record<SessionLoss, string> = {
  takenOver: 'connection.takenOver',
  ended: 'connection.sessionEnded',
};

export function DeviceFlyout({
  devices,
  connectedSerial,
  connected,
  connecting,
  lost = null,
  onConnect,
  onDisconnect,
}: Props) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
    };
    const onPointer = (event: PointerEvent) => {
      if (area.current && !area.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onPointer);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onPointer);
    };
  }, [open]);

  const dot = lost ? 'bg-red-500' : connecting ? 'bg-amber-400' : connected ? 'bg-emerald-500' : 'bg-stone-400';
  const status = lost
    ? t(lostStatusKeys[lost])
    : connecting
      ? t('connection.connecting')
      : connected
        ? t('connection.connected')
        : t('connection.disconnected');

  return (
    <div ref={area} className="relative" data-device-flyout="">
      <Tip label={lost ? `${t('connection.title')}: ${status}` : t('connection.title')}>
        <button
          type="button"
          data-testid="device-menu"
          aria-label={lost ? `${t('connection.title')}: ${status}` : t('connection.title')}
          aria-expanded={open}
          aria-haspopup="dialog"
          onClick={() => setOpen((value) => !value)}
          className="flex h-9 items-center gap-2 rounded-lg border border-stone-200 bg-white px-3 text-sm text-stone-700 shadow-sm hover:bg-stone-50 dark:border-stone-700 dark:bg-stone-900 dark:text-stone-200 dark:hover:bg-stone-800"
        >
          <span
            className={`size-2 rounded-full ${dot}`}
            data-testid="device-menu-dot"
            data-status={lost ?? (connecting ? 'connecting' : connected ? 'connected' : 'disconnected')}
            aria-hidden="true"
          />
          <Camera className="size-4" aria-hidden="true" />
          {lost ? (
            <span className="font-medium text-red-700 dark:text-red-300">{status}</span>
          ) : (
            <span className="hidden sm:inline">{t('connection.title')}</span>
          )}
          <ChevronDown className={`size-4 transition-transform ${open ? 'rotate-180' : ''}`} aria-hidden="true" />
        </button>
      </Tip>
      {open && (
        <div
          role="dialog"
          aria-label={t('connection.title')}
          data-testid="device-flyout"
          className="absolute right-0 top-11 z-40 w-80 rounded-xl border border-stone-200 bg-white p-3 shadow-xl dark:border-stone-700 dark:bg-stone-900"
        >
          <p
            data-testid="connection-status"
            className={`flex items-center gap-2 px-1 text-xs font-medium uppercase tracking-wide ${lost ? 'text-red-700 dark:text-red-300' : 'text-stone-500 dark:text-stone-400'}`}
          >
            <span className={`size-2 rounded-full ${dot}`} aria-hidden="true" />
            {status}
          </p>
          {devices.length === 0 ? (
            <p className="mt-3 rounded-lg bg-stone-50 px-3 py-4 text-center text-sm text-stone-600 dark:bg-stone-800 dark:text-stone-300">
              {t('device.noDevice')}
            </p>
          ) : (
            <ul aria-label={t('connection.devices')} className="mt-2 flex flex-col gap-1">
              {devices.map((device, _, all) => {
                const shown = shortSerial(
                  device.serial,
                  all.map((other) => other.serial),
                );
                // A camera whose session was lost is connected in name only: its row offers Connect again.
                const isConnected = device.serial === connectedSerial && !lost;
                const action = isConnected ? t('connection.connected') : t('connection.connect');
                return (
                  <li key={device.id}>
                    <button
                      type="button"
                      aria-label={`${action}: ${device.model} ${shown}`}
                      data-serial={device.serial}
                      onClick={() => {
                        if (!isConnected) onConnect(device.id);
                      }}
                      className={`flex w-full items-center gap-3 rounded-lg px-3 py-2 text-left transition-colors ${
                        isConnected
                          ? 'bg-teal-50 text-teal-900 dark:bg-teal-950 dark:text-teal-100'
                          : 'hover:bg-stone-100 dark:hover:bg-stone-800'
                      }`}
                    >
                      <Camera className="size-5 shrink-0 text-stone-500" aria-hidden="true" />
                      <span className="flex min-w-0 flex-1 flex-col">
                        <span className="text-sm font-medium">{t('device.friendlyName')}</span>
                        <span className="font-mono text-xs text-stone-500 dark:text-stone-400">{shown}</span>
                      </span>
                      {isConnected ? (
                        <Check className="size-4 text-teal-600" aria-hidden="true" />
                      ) : (
                        <span className="text-xs font-medium text-teal-700 dark:text-teal-300">
                          {t('connection.connect')}
                        </span>
                      )}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          {connected && (
            <button
              type="button"
              onClick={onDisconnect}
              className="mt-3 flex w-full items-center justify-center gap-2 rounded-lg border border-stone-200 px-3 py-2 text-sm text-stone-700 hover:bg-stone-100 dark:border-stone-700 dark:text-stone-200 dark:hover:bg-stone-800"
            >
              <Unplug className="size-4" aria-hidden="true" />
              {t('connection.disconnect')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
