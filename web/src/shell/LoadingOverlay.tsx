// Covers everything below the title bar until the first bootstrap has settled.
import { useTranslation } from 'react-i18next';
import { Loader2 } from 'lucide-react';

export function LoadingOverlay() {
  const { t } = useTranslation();
  return (
    <div
      data-testid="loading-overlay"
      role="status"
      className="absolute inset-0 z-30 flex flex-col items-center justify-center gap-3 bg-stone-100 dark:bg-stone-950"
    >
      <Loader2 className="size-8 animate-spin text-teal-600" aria-hidden="true" />
      <p className="text-xs font-semibold tracking-[0.2em] text-stone-600 dark:text-stone-300">
        {t('app.initializing')}
      </p>
    </div>
  );
}
