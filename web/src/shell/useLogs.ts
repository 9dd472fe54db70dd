// The main view's log list and its operations: the error sink and notices (local entries, newest 128),
// the diagnostics last polled, clear and export, and the unlock that shows the logs panel.
import { useCallback, useRef, useState } from 'react';
import { desktopBoundary } from '../boundary/desktopBoundary';
import type { DiagnosticEntry } from '../boundary/schemas';
import { appendLocal, failureEntry, noticeEntry } from '../diagnostics/logList';
import type { PollMemory } from './devicePolling';

/** `memory` is the polling memory whose clear generation makes a diagnostics read begun before a clear stale. */
export function useLogs(memory: PollMemory) {
  const [polledDiagnostics, setPolledDiagnostics] = useState<DiagnosticEntry[]>([]);
  const [notices, setNotices] = useState<DiagnosticEntry[]>([]);
  const [unlocked, setUnlocked] = useState(false);
  const [exporting, setExporting] = useState(false);
  const missingCommands = useRef(new Set<string>());

  const sink = useCallback((failure: unknown) => {
    const entry = failureEntry(failure, new Date(), missingCommands.current);
    if (entry) setNotices((list) => appendLocal(list, entry));
  }, []);

  const notice = useCallback((text: string) => setNotices((list) => appendLocal(list, noticeEntry(text))), []);

  /** Clears the backend's ring, then the lists here; `onCleared` empties the bootstrap's notices. */
  const clear = async (onCleared: () => void) => {
    memory.clearGeneration += 1;
    try {
      await desktopBoundary.clearDiagnostics();
      onCleared();
      setPolledDiagnostics([]);
      setNotices([]);
    } catch (failure) {
      sink(failure);
    }
  };

  const exportBundle = async () => {
    setExporting(true);
    try {
      await desktopBoundary.chooseDiagnosticsExport();
    } catch (failure) {
      sink(failure);
    } finally {
      setExporting(false);
    }
  };

  return {
    polled: polledDiagnostics,
    notices,
    sink,
    notice,
    storePolled: setPolledDiagnostics,
    unlocked,
    unlock: useCallback(() => setUnlocked(true), []),
    exporting,
    clear,
    exportBundle,
  };
}
