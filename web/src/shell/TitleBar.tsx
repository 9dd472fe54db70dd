// The window's own title bar (the window has no system decorations): logo and title, the device flyout,
// language and theme, and the window buttons. Presses on empty parts of the bar move the window.
import type { MouseEvent, ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Maximize2, Minus, Moon, Sun, X } from 'lucide-react';
import { windowControl } from '../host/shim';
import { Logo } from './Logo';
import { Tip } from './Tip';

const interactive = 'button, input, select, textarea, [role="button"], [role="combobox"], [data-device-flyout]';

function startsDrag(event: MouseEvent<HTMLElement>): boolean {
  if (event.button !== 0 || event.detail > 1) return false;
  return !(event.target as HTMLElement).closest(interactive);
}

interface Props {
  runtime: boolean;
  flyout: ReactNode;
  localeChoice: string;
  onLocale(choice: 'system' | 'zh-CN' | 'en'): void;
  resolvedTheme: 'light' | 'dark';
  onTheme(theme: 'light' | 'dark'): void;
  sink(failure: unknown): void;
}

export function TitleBar({ runtime, flyout, localeChoice, onLocale, resolvedTheme, onTheme, sink }: Props) {
  const { t } = useTranslation();
  const call = (action: () => Promise<unknown>) => () => {
    action().catch(sink);
  };
  const windowButton =
    'flex size-9 items-center justify-center rounded-lg text-stone-600 hover:bg-stone-200 disabled:opacity-40 disabled:hover:bg-transparent dark:text-stone-300 dark:hover:bg-stone-800';

  return (
    <header
      data-testid="top-bar"
      data-orx-drag-region=""
      className="relative z-40 flex h-[52px] select-none items-center justify-between border-b border-stone-200 bg-stone-50/90 px-3 backdrop-blur dark:border-stone-800 dark:bg-stone-950/90"
      onMouseDown={(event) => {
        // A press that cannot move the window (a browser on the program's URL) is not worth a log entry.
        if (runtime && startsDrag(event)) windowControl.startDragging().catch(() => {});
      }}
      onDoubleClick={(event) => {
        if (!runtime || (event.target as HTMLElement).closest('[data-window-actions]')) return;
        windowControl.toggleMaximize().catch(sink);
      }}
    >
      <div className="flex items-center gap-2.5" data-orx-drag-region="">
        <Logo />
        <span
          className="text-[15px] font-semibold tracking-tight text-stone-900 dark:text-stone-100"
          data-orx-drag-region=""
        >
          {t('app.name')}
        </span>
      </div>
      <div className="flex items-center gap-2" data-window-actions="">
        {flyout}
        <div className="mx-1 h-6 w-px bg-stone-200 dark:bg-stone-800" aria-hidden="true" />
        <select
          aria-label={t('preferences.language')}
          data-testid="language-select"
          value={localeChoice}
          onChange={(event) => {
            const value = event.target.value;
            if (value === 'system' || value === 'zh-CN' || value === 'en') onLocale(value);
          }}
          className="h-9 rounded-lg border border-stone-200 bg-white px-2 text-sm text-stone-700 dark:border-stone-700 dark:bg-stone-900 dark:text-stone-200"
        >
          <option value="system">{t('preferences.system')}</option>
          <option value="zh-CN">{t('preferences.chinese')}</option>
          <option value="en">{t('preferences.english')}</option>
        </select>
        <Tip label={resolvedTheme === 'dark' ? t('preferences.light') : t('preferences.dark')}>
          <button
            type="button"
            data-testid="theme-button"
            aria-label={resolvedTheme === 'dark' ? t('preferences.light') : t('preferences.dark')}
            className={windowButton}
            onClick={() => onTheme(resolvedTheme === 'dark' ? 'light' : 'dark')}
          >
            {resolvedTheme === 'dark' ? <Sun className="size-4" /> : <Moon className="size-4" />}
          </button>
        </Tip>
        <div className="mx-1 h-6 w-px bg-stone-200 dark:bg-stone-800" aria-hidden="true" />
        <Tip label={t('window.minimize')}>
          <button
            type="button"
            aria-label={t('window.minimize')}
            disabled={!runtime}
            className={windowButton}
            onClick={call(windowControl.minimize)}
          >
            <Minus className="size-4" />
          </button>
        </Tip>
        <Tip label={t('window.maximize')}>
          <button
            type="button"
            aria-label={t('window.maximize')}
            disabled={!runtime}
            className={windowButton}
            onClick={call(windowControl.toggleMaximize)}
          >
            <Maximize2 className="size-4" />
          </button>
        </Tip>
        <Tip label={t('window.close')}>
          <button
            type="button"
            aria-label={t('window.close')}
            disabled={!runtime}
            className={`${windowButton} hover:bg-red-600 hover:text-white dark:hover:bg-red-600`}
            onClick={call(windowControl.close)}
          >
            <X className="size-4" />
          </button>
        </Tip>
      </div>
    </header>
  );
}
