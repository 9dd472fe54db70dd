// Where no native dialog exists (the page opened in a browser), the save path is asked for in the page.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { SaveDialogOptions } from '../host/shim';

export interface PendingPrompt {
  options: SaveDialogOptions;
  resolve(path: string | null): void;
}

export function PathPrompt({ pending, onDone }: { pending: PendingPrompt; onDone(): void }) {
  const { t } = useTranslation();
  const [path, setPath] = useState(pending.options.defaultPath ?? '');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const finish = (value: string | null) => {
    pending.resolve(value);
    onDone();
  };
  const filter = pending.options.filters?.[0];
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-stone-950/40 p-4">
      <form
        role="dialog"
        aria-modal="true"
        aria-labelledby="path-prompt-title"
        data-testid="path-prompt"
        className="w-full max-w-lg rounded-2xl border border-stone-200 bg-white p-5 shadow-2xl dark:border-stone-700 dark:bg-stone-900"
        onSubmit={(event) => {
          event.preventDefault();
          if (path.trim()) finish(path);
        }}
        onKeyDown={(event) => {
          if (event.key === 'Escape') finish(null);
        }}
      >
        <h2 id="path-prompt-title" className="text-base font-semibold text-stone-900 dark:text-stone-100">
          {pending.options.title ?? (pending.options.mode === 'open' ? t('dialog.openTitle') : t('dialog.saveTitle'))}
        </h2>
        {filter && (
          <p className="mt-1 text-xs text-stone-500 dark:text-stone-400">
            {filter.name} (.{filter.extensions.join(', .')})
          </p>
        )}
        <label
          className="mt-4 block text-xs font-medium text-stone-600 dark:text-stone-300"
          htmlFor="path-prompt-input"
        >
          {t('dialog.path')}
        </label>
        <input
          id="path-prompt-input"
          ref={input}
          value={path}
          onChange={(event) => setPath(event.target.value)}
          spellCheck={false}
          className="mt-1 w-full rounded-lg border border-stone-300 bg-white px-3 py-2 font-mono text-sm text-stone-900 dark:border-stone-600 dark:bg-stone-950 dark:text-stone-100"
        />
        <div className="mt-5 flex justify-end gap-2">
          <button
            type="button"
            onClick={() => finish(null)}
            className="rounded-lg px-4 py-2 text-sm text-stone-700 hover:bg-stone-100 dark:text-stone-200 dark:hover:bg-stone-800"
          >
            {t('dialog.cancel')}
          </button>
          <button
            type="submit"
            disabled={!path.trim()}
            className="rounded-lg bg-teal-700 px-4 py-2 text-sm font-medium text-white hover:bg-teal-800 disabled:opacity-50"
          >
            {pending.options.mode === 'open' ? t('dialog.open') : t('dialog.save')}
          </button>
        </div>
      </form>
    </div>
  );
}
