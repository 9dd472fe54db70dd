// Helper of the reader worker while a recording is indexed: reads its share of the file (neighbouring runs
// of chunks) itself, through one stream from the share's first chunk to its last, and scans each chunk as it
// arrives, so that several shares are read and checked at once. Answers one message per run as its last
// chunk is scanned; a failure answers for the run it happened in, and nothing after it.
import { scanRuns, type ScanRun } from './chunkScan';

export type { ScanRun };

export type ScanRequest =
  | { type: 'setup'; file: Blob; channels: number[]; keepData: number[]; library: string }
  | { type: 'scan'; runs: ScanRun[] };

let setup: { file: Blob; channels: Set<number>; keepData: Set<number>; library: string } | null = null;

self.onmessage = async (event: MessageEvent<ScanRequest>) => {
  const request = event.data;
  if (request.type === 'setup') {
    setup = {
      file: request.file,
      channels: new Set(request.channels),
      keepData: new Set(request.keepData),
      library: request.library,
    };
    return;
  }
  const post = (message: unknown) => (self as unknown as Worker).postMessage(message);
  if (!setup) {
    if (request.runs.length)
      post({ type: 'failed', sequence: request.runs[0].sequence, message: 'Chunk scan before setup' });
    return;
  }
  await scanRuns(setup.file, request.runs, setup.channels, setup.keepData, setup.library, post);
};
