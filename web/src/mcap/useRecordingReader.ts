// The preview page's reader state around its worker: the opened file, its frame list, the indexing
// progress, the position asked for and the latest frame answer, and the error shown.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { FrameAnswer, FrameListEntry } from './recording';
import { RecordingReaderClient, createReaderWorker, type ReaderEvent, type ReaderWorkerFactory } from './readerClient';

export interface ReaderAnswer {
  frame: FrameAnswer;
  position: number;
  requestId: number;
}

export interface RecordingReaderState {
  fileName: string | null;
  frames: FrameListEntry[];
  position: number;
  answer: ReaderAnswer | null;
  indexing: boolean;
  progress: number;
  loading: boolean;
  error: string | null;
  /** A worker is there to answer requests. */
  hasWorker: boolean;
  open: (file: File) => void;
  requestPosition: (position: number) => void;
  /** Whether the answer to `requestId` is still the one wanted. */
  isLatest: (requestId: number) => boolean;
  showError: (message: string) => void;
}

/** `onFailure` runs whenever a request fails, so that the page stops what depends on the answers. */
export function useRecordingReader(
  onFailure: () => void,
  factory: ReaderWorkerFactory = createReaderWorker,
): RecordingReaderState {
  const { t } = useTranslation();
  const [fileName, setFileName] = useState<string | null>(null);
  const [frames, setFrames] = useState<FrameListEntry[]>([]);
  const [position, setPosition] = useState(0);
  const [answer, setAnswer] = useState<ReaderAnswer | null>(null);
  const [indexing, setIndexing] = useState(false);
  const [progress, setProgress] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const requestedPosition = useRef(0);
  const failed = useRef(onFailure);
  const fallback = useRef(t('mcapWeb.loadFailed'));
  useEffect(() => {
    failed.current = onFailure;
    fallback.current = t('mcapWeb.loadFailed');
  });

  const clientRef = useRef<RecordingReaderClient | null>(null);
  const requestPosition = useCallback((next: number) => {
    const requestId = clientRef.current?.requestFrame(next);
    if (requestId == null) return;
    requestedPosition.current = next;
    setLoading(true);
    setPosition(next);
  }, []);

  const listen = useCallback(
    (event: ReaderEvent) => {
      switch (event.type) {
        case 'progress':
          setProgress(event.count);
          break;
        case 'opened':
          setFrames(event.frames);
          setIndexing(false);
          requestPosition(0);
          break;
        case 'frame':
          setLoading(false);
          setAnswer({ frame: event.frame, position: requestedPosition.current, requestId: event.requestId });
          break;
        case 'error':
        case 'failed':
          setError(event.message || fallback.current);
          setIndexing(false);
          setLoading(false);
          failed.current();
          break;
      }
    },
    [requestPosition],
  );

  if (clientRef.current === null) clientRef.current = new RecordingReaderClient(listen, factory);
  useEffect(() => {
    const client = clientRef.current;
    return () => client?.close();
  }, []);

  const open = useCallback((file: File) => {
    setAnswer(null);
    setFrames([]);
    setPosition(0);
    setError(null);
    setIndexing(true);
    setProgress(0);
    setLoading(false);
    setFileName(file.name);
    clientRef.current?.open(file);
  }, []);

  const isLatest = useCallback((requestId: number) => clientRef.current?.isLatest(requestId) ?? false, []);

  return {
    fileName,
    frames,
    position,
    answer,
    indexing,
    progress,
    loading,
    error,
    hasWorker: clientRef.current?.hasWorker ?? false,
    open,
    requestPosition,
    isLatest,
    showError: setError,
  };
}
