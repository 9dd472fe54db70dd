// The page's side of the recording reader worker: one worker per opened file, a fresh request id for every
// request, and only the answers to the latest request of the current worker handed on, so that a slow answer
// to an older request (or one from the worker of a file replaced since) never shows.
import type { FrameAnswer, FrameListEntry } from './recording';

export type ReaderMessage =
  | { type: 'progress'; id: number; count: number }
  | { type: 'opened'; id: number; frames: FrameListEntry[] }
  | { type: 'frame'; id: number; frame: FrameAnswer }
  | { type: 'error'; id: number; message: string };

/** What the page hears: the worker's answers without their ids, and a worker that failed as a whole. */
export type ReaderEvent =
  | { type: 'progress'; count: number }
  | { type: 'opened'; frames: FrameListEntry[] }
  | { type: 'frame'; frame: FrameAnswer; requestId: number }
  | { type: 'error'; message: string }
  | { type: 'failed'; message: string };

export type ReaderWorkerFactory = () => Worker;

export function createReaderWorker(): Worker {
  return new Worker(new URL('./reader.worker.ts', import.meta.url), { type: 'module', name: 'reader.worker' });
}

export class RecordingReaderClient {
  private worker: Worker | null = null;
  private counter = 0;
  private latest = 0;

  constructor(
    private readonly listener: (event: ReaderEvent) => void,
    private readonly factory: ReaderWorkerFactory = createReaderWorker,
  ) {}

  /** Ends the previous file's worker and opens `file` in a new one. */
  open(file: Blob): void {
    this.worker?.terminate();
    const worker = this.factory();
    this.worker = worker;
    worker.onmessage = (event: MessageEvent<ReaderMessage>) => {
      const message = event.data;
      if (worker !== this.worker || message.id !== this.latest) return;
      switch (message.type) {
        case 'progress':
          this.listener({ type: 'progress', count: message.count });
          break;
        case 'opened':
          this.listener({ type: 'opened', frames: message.frames });
          break;
        case 'frame':
          this.listener({ type: 'frame', frame: message.frame, requestId: message.id });
          break;
        case 'error':
          this.listener({ type: 'error', message: message.message });
          break;
      }
    };
    worker.onerror = (event) => {
      event.preventDefault();
      if (worker !== this.worker) return;
      this.listener({ type: 'failed', message: event.message });
    };
    worker.postMessage({ type: 'open', id: this.next(), file });
  }

  /** Asks for the frame set at `position`; answers the request's id, or null without an open file. */
  requestFrame(position: number): number | null {
    if (!this.worker) return null;
    const id = this.next();
    this.worker.postMessage({ type: 'frame', id, position });
    return id;
  }

  /** Whether `requestId` is still the latest request. */
  isLatest(requestId: number): boolean {
    return requestId === this.latest;
  }

  get hasWorker(): boolean {
    return this.worker !== null;
  }

  close(): void {
    this.worker?.terminate();
    this.worker = null;
  }

  private next(): number {
    this.counter += 1;
    this.latest = this.counter;
    return this.counter;
  }
}
