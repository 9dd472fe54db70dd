// In place of the panes when the connected camera's live session ended without this page: a frozen last
// frame would pass for a live view, so the workspace says what happened and offers Connect.
import { useTranslation } from 'react-i18next';
import { Unplug } from 'lucide-react';
import type { SessionLoss } from '../live/liveLoop';
import { lostStatusKeys } from './DeviceFlyout';

const hintKeys: Record<SessionLoss, string> = {
  takenOver: 'connection.takenOverHint',
  ended: 'connection.sessionEndedHint',
};

export function SessionLost({ loss, onConnect }: { loss: SessionLoss; onConnect(): void }) {
  const { t } = useTranslation();
  return (
    <div
      role="alert"
      data-testid="session-lost"
      data-loss={loss}
      className="flex flex-1 flex-col items-center justify-center rounded-2xl border border-dashed border-red-300 bg-white/60 p-8 text-center dark:border-red-900 dark:bg-stone-900/40"
    >
      <Unplug className="size-10 text-red-500" aria-hidden="true" />
      <p className="mt-4 text-base font-medium text-stone-800 dark:text-stone-100">{t(lostStatusKeys[loss])}</p>
      <p className="mt-1 max-w-md text-sm text-stone-500 dark:text-stone-400">{t(hintKeys[loss])}</p>
      <button
        type="button"
        data-testid="session-lost-connect"
        onClick={onConnect}
        className="mt-4 rounded-lg bg-teal-700 px-4 py-2 text-sm font-medium text-white hover:bg-teal-800"
      >
        {t('connection.connect')}
      </button>
    </div>
  );
}
