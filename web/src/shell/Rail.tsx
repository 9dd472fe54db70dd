// The navigation rail: one pressed button for the main view (the interface has no other screen).
import { useTranslation } from 'react-i18next';
import { Aperture } from 'lucide-react';
import { Tip } from './Tip';

export function Rail() {
  const { t } = useTranslation();
  return (
    <nav
      data-testid="device-rail"
      aria-label={t('nav.title')}
      className="flex flex-col items-center gap-2 border-r border-stone-200 bg-stone-50 py-3 dark:border-stone-800 dark:bg-stone-950"
    >
      <Tip label={t('nav.corvel')}>
        <button
          type="button"
          aria-pressed="true"
          aria-label={t('nav.corvel')}
          className="flex size-11 items-center justify-center rounded-xl bg-teal-700 text-white shadow-sm"
        >
          <Aperture className="size-5" />
        </button>
      </Tip>
    </nav>
  );
}
