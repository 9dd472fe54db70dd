// The logs panel at the foot of the workspace: the joined log list with a severity filter, clear and export.
// Texts from the backend and the device are rendered as plain text nodes only.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ChevronUp, Download, Trash2 } from 'lucide-react';
import type { DiagnosticEntry, Severity } from '../boundary/schemas';
import { filterLog, logTone, type SeverityFilter } from './logList';
import { Tip } from '../shell/Tip';

const toneDot: Record<Severity, string> = {
  info: 'bg-sky-500',
  warning: 'bg-amber-500',
  error: 'bg-red-500',
};

const levelBadge: Record<Severity, string> = {
  info: 'bg-sky-100 text-sky-800 dark:bg-sky-950 dark:text-sky-200',
  warning: 'bg-amber-100 text-amber-800 dark:bg-amber-950 dark:text-amber-200',
  error: 'bg-red-100 text-red-800 dark:bg-red-950 dark:text-red-200',
};

interface Props {
  entries: DiagnosticEntry[];
  open: boolean;
  onOpenChange(open: boolean): void;
  onClear(): void;
  onExport(): void;
  exporting: boolean;
}

export function DiagnosticsPanel({ entries, open, onOpenChange, onClear, onExport, exporting }: Props) {
  const { t } = useTranslation();
  const [filter, setFilter] = useState<SeverityFilter>('all');
  const tone = logTone(entries);
  const shown = filterLog(entries, filter);
  const iconButton =
    'flex size-8 items-center justify-center rounded-md text-stone-600 hover:bg-stone-200 disabled:opacity-40 disabled:hover:bg-transparent dark:text-stone-300 dark:hover:bg-stone-800';

  return (
    <section
      data-testid="diagnostics"
      data-tone={tone}
      className="flex flex-col overflow-hidden rounded-xl border border-stone-200 bg-white dark:border-stone-800 dark:bg-stone-900"
    >
      <div className="flex items-center gap-1 px-2 py-1.5">
        <button
          type="button"
          aria-expanded={open}
          onClick={() => onOpenChange(!open)}
          className="flex flex-1 items-center gap-2 rounded-md px-2 py-1 text-left hover:bg-stone-100 dark:hover:bg-stone-800"
        >
          <span className={`size-2 rounded-full ${toneDot[tone]}`} data-testid="diagnostics-tone" aria-hidden="true" />
          <span className="text-xs font-semibold tracking-widest text-stone-700 dark:text-stone-200">
            {t('logs.title')}
          </span>
          <span className="rounded-full bg-stone-100 px-2 py-0.5 text-[11px] text-stone-600 dark:bg-stone-800 dark:text-stone-300">
            {t('logs.eventCount', { count: entries.length })}
          </span>
          <ChevronUp
            className={`ml-auto size-4 text-stone-500 transition-transform ${open ? '' : 'rotate-180'}`}
            aria-hidden="true"
          />
        </button>
        <Tip label={t('actions.clear')}>
          <button
            type="button"
            aria-label={t('actions.clear')}
            disabled={entries.length === 0}
            onClick={onClear}
            className={iconButton}
          >
            <Trash2 className="size-4" />
          </button>
        </Tip>
        <Tip label={t('actions.export')}>
          <button
            type="button"
            aria-label={t('actions.export')}
            disabled={entries.length === 0 || exporting}
            onClick={onExport}
            className={iconButton}
          >
            <Download className="size-4" />
          </button>
        </Tip>
      </div>
      <div
        inert={!open}
        hidden={!open}
        className="max-h-56 overflow-y-auto border-t border-stone-200 px-3 py-2 dark:border-stone-800"
      >
        <label className="sr-only" htmlFor="diagnostics-filter">
          {t('logs.severityFilter')}
        </label>
        <select
          id="diagnostics-filter"
          value={filter}
          onChange={(event) => setFilter(event.target.value as SeverityFilter)}
          className="mb-2 h-8 rounded-md border border-stone-200 bg-white px-2 text-xs text-stone-700 dark:border-stone-700 dark:bg-stone-900 dark:text-stone-200"
        >
          <option value="all">{t('logs.severityAll')}</option>
          <option value="info">{t('logs.severityInfo')}</option>
          <option value="warning">{t('logs.severityWarning')}</option>
          <option value="error">{t('logs.severityError')}</option>
        </select>
        {shown.length === 0 ? (
          <p className="py-3 text-center text-sm text-stone-500 dark:text-stone-400">{t('logs.empty')}</p>
        ) : (
          <ul className="flex flex-col divide-y divide-stone-100 dark:divide-stone-800" data-testid="diagnostics-list">
            {shown.map((entry) => (
              <li
                key={entry.id}
                className="grid grid-cols-[auto_auto_auto_1fr] items-baseline gap-x-3 py-1.5 text-xs"
                data-code={entry.code}
              >
                <span className="font-mono text-stone-500 dark:text-stone-400">{entry.timestamp}</span>
                <span
                  className={`rounded px-1.5 py-0.5 text-[10px] font-semibold uppercase ${levelBadge[entry.severity]}`}
                >
                  {entry.severity.toUpperCase()}
                </span>
                <span className="font-mono text-stone-700 dark:text-stone-300">{entry.code}</span>
                <span className="flex min-w-0 gap-2">
                  <span className="shrink-0 text-stone-900 dark:text-stone-100">
                    {t(entry.summaryKey, { defaultValue: entry.summaryKey })}
                  </span>
                  <span className="truncate text-stone-500 dark:text-stone-400" title={entry.raw}>
                    {entry.raw}
                  </span>
                </span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
