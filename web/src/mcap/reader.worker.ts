// The preview page's recording reader: opens the chosen file through its indexes and answers one frame
// set at a time, moving the image bytes to the page instead of copying them.
import { blobReadable } from './fileRanges';
import { RecordingReader } from './recording';
import { workerPoolScanner } from './scanPool';

type Request = { type: 'open'; id: number; file: Blob } | { type: 'frame'; id: number; position: number };

const post = (message: unknown, transfer: Transferable[] = []) =>
  (self as unknown as Worker).postMessage(message, transfer);
const messageOf = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

let recording: RecordingReader | null = null;

// Helpers that read and check chunks while a recording is indexed; the reader keeps one core for itself.
const helpers = Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1));
const createHelper = () =>
  new Worker(new URL('./chunkScan.worker.ts', import.meta.url), { type: 'module', name: 'chunk.scan' });

self.onmessage = async (event: MessageEvent<Request>) => {
  const request = event.data;
  if (request.type === 'open') {
    recording = null;
    // The helpers start loading while the summary is read; those the recording does not need end with it.
    const started: Worker[] = [];
    try {
      if (typeof Worker === 'function') for (let i = 0; i < helpers; i += 1) started.push(createHelper());
    } catch {
      // Started inline instead.
    }
    const spare = [...started];
    try {
      const readable = blobReadable(request.file);
      const scanner =
        typeof Worker === 'function'
          ? workerPoolScanner(request.file, readable, helpers, () => spare.shift() ?? createHelper())
          : undefined;
      const opened = await RecordingReader.open(
        readable,
        (count) => post({ type: 'progress', id: request.id, count }),
        scanner,
      );
      recording = opened;
      post({ type: 'opened', id: request.id, frames: opened.frames() });
    } catch (failure) {
      post({ type: 'error', id: request.id, message: messageOf(failure) });
    } finally {
      for (const helper of started) helper.terminate();
    }
    return;
  }
  if (request.type === 'frame') {
    try {
      if (!recording) throw new Error('No recording is open');
      const frame = await recording.readFrame(request.position);
      post(
        { type: 'frame', id: request.id, frame },
        frame.images.map((image) => image.bytes.buffer as ArrayBuffer),
      );
    } catch (failure) {
      post({ type: 'error', id: request.id, message: messageOf(failure) });
    }
  }
};
