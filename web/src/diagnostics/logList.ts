// The log list the panel shows: the bootstrap's start-up notices, the backend's ring as last read, and the
// interface's own entries. Ids decide identity; the interface's own ids carry a sequence so that two
// failures of one code in the same millisecond stay two entries.
import type { DiagnosticEntry, Severity } from '../boundary/schemas';
import { toBoundaryError, type DesktopBoundaryError } from '../boundary/errors';

export const localNoticeLimit = 128;

/** Joins the three sources in order; a later entry whose id was already listed is the same entry, shown once. */
export function buildLogList(...sources: ReadonlyArray<readonly DiagnosticEntry[]>): DiagnosticEntry[] {
  const seen = new Set<string>();
  const list: DiagnosticEntry[] = [];
  for (const source of sources) {
    for (const entry of source) {
      if (seen.has(entry.id)) continue;
      seen.add(entry.id);
      list.push(entry);
    }
  }
  return list;
}

export function appendLocal(notices: readonly DiagnosticEntry[], entry: DiagnosticEntry): DiagnosticEntry[] {
  const next = [...notices, entry];
  return next.length > localNoticeLimit ? next.slice(next.length - localNoticeLimit) : next;
}

/** Local time of day as the browser writes it, 24-hour clock. */
export function timeOfDay(now: Date): string {
  return now.toLocaleTimeString(undefined, { hour12: false });
}

let localSequence = 0;
function nextSequence(): number {
  localSequence += 1;
  return localSequence;
}

export function errorEntry(error: DesktopBoundaryError, now: Date = new Date()): DiagnosticEntry {
  const { detail } = error;
  return {
    id: `${detail.code}:${now.getTime()}:${nextSequence()}`,
    timestamp: timeOfDay(now),
    severity: 'error',
    subsystem: detail.subsystem,
    code: detail.code,
    summaryKey: detail.messageKey,
    raw: detail.raw,
  };
}

/**
 * The error sink's entry for any failure; a replaced frame set is routine in the live loop and is not logged.
 */
export function failureEntry(
  failure: unknown,
  now: Date = new Date(),
  missingCommands: Set<string> = new Set(),
): DiagnosticEntry | null {
  const error = toBoundaryError(failure);
  if (error.detail.code === 'LIVE_FRAME_SET_REPLACED') return null;
  // A program without a command answers every poll the same way; one line says it.
  const missing = /^Command (\S+) not found$/.exec(error.detail.raw);
  if (missing) {
    if (missingCommands.has(missing[1])) return null;
    missingCommands.add(missing[1]);
  }
  return errorEntry(error, now);
}

export function noticeEntry(text: string, now: Date = new Date()): DiagnosticEntry {
  return {
    id: `notice:${now.getTime()}:${text.slice(0, 24)}:${nextSequence()}`,
    timestamp: timeOfDay(now),
    severity: 'info',
    subsystem: 'stream',
    code: 'ACCURACY_RESULT',
    summaryKey: 'diagnostics.accuracyResult',
    raw: text,
  };
}

/** The panel's tone: the worst severity anywhere in the whole list, whatever the filter shows. */
export function logTone(list: readonly DiagnosticEntry[]): Severity {
  if (list.some((entry) => entry.severity === 'error')) return 'error';
  if (list.some((entry) => entry.severity === 'warning')) return 'warning';
  return 'info';
}

export type SeverityFilter = 'all' | Severity;

export function filterLog(list: readonly DiagnosticEntry[], filter: SeverityFilter): DiagnosticEntry[] {
  return filter === 'all' ? [...list] : list.filter((entry) => entry.severity === filter);
}
