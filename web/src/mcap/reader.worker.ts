// The preview page's recording reader: opens the chosen file through its indexes and answers one frame
// set at a time, moving the image bytes to the page instead of copying them.
import { RecordingReader, blobReadable } from './recording';

type Request = { type: 'open'; id: number; file: Blob } | { type: 'frame'; id: number; position: number };

const post = (message: unknown, transfer: Transferable[] = []) =>
  (self as unknown as Worker).postMessage(message, transfer);
const messageOf = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

let recording: RecordingReader | null = null;

self.onmessage = async (event: MessageEvent<Request>) => {
  const request = event.data;
  if (request.type === 'open') {
    recording = null;
    try {
      const opened = await RecordingReader.open(blobReadable(request.file), (count) =>
        post({ type: 'progress', id: request.id, count }),
      );
      recording = opened;
      post({ type: 'opened', id: request.id, frames: opened.frames() });
    } catch (failure) {
      post({ type: 'error', id: request.id, message: messageOf(failure) });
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
