// The workspace's empty state: a title over a hint, chosen from where the camera connection stands.
import type { TFunction } from 'i18next';
import { ScanLine } from 'lucide-react';

interface Situation {
  loading: boolean;
  fixture: boolean;
  connected: boolean;
  previewAvailable: boolean;
  hasDevices: boolean;
  hasSelection: boolean;
}

/** The texts to show in place of the panes, or null when the panes (or their own empty state) show. */
export function emptyState(s: Situation, t: TFunction): { title: string; hint: string } | null {
  if (s.loading) return { title: t('app.initializing'), hint: '—' };
  if (!s.fixture && !s.connected) {
    if (!s.hasDevices) return { title: t('device.noDevice'), hint: t('device.noDeviceUvcHint') };
    if (s.hasSelection && !s.previewAvailable) {
      return { title: t('connection.disconnected'), hint: t('connection.needsProfiles') };
    }
    return { title: t('connection.disconnected'), hint: t('connection.hint') };
  }
  if (!s.fixture && s.connected && !s.previewAvailable) {
    return { title: t('connection.connected'), hint: t('connection.connectedNoProfiles') };
  }
  if (!(s.connected && s.previewAvailable)) {
    return {
      title: t('workspace.status'),
      hint: s.fixture ? t('workspace.statusHint') : t('workspace.unavailableHint'),
    };
  }
  return null;
}

export function WorkspaceEmpty({
  title,
  hint,
  testId = 'workspace-empty',
}: {
  title: string;
  hint: string;
  testId?: string;
}) {
  return (
    <div
      data-testid={testId}
      className="flex flex-1 flex-col items-center justify-center rounded-2xl border border-dashed border-stone-300 bg-white/60 p-8 text-center dark:border-stone-700 dark:bg-stone-900/40"
    >
      <ScanLine className="size-10 text-stone-400" aria-hidden="true" />
      <p className="mt-4 text-base font-medium text-stone-800 dark:text-stone-100">{title}</p>
      <p className="mt-1 max-w-md text-sm text-stone-500 dark:text-stone-400">{hint}</p>
    </div>
  );
}
