// Indexing with helper workers: each reads and checks its own share of the file's chunks, so the reads and
// the CRC work of several shares proceed at once; the results are handed on in file order. A helper that
// cannot start (an engine without workers inside workers, a policy that refuses it) leaves its chunks to
// the calling thread, which then reads them itself.
import type { IReadable } from '@mcap/core';
import type { ChunkJob, ScanReply, ScannedMessage } from './chunkScan';
import type { ScanRequest } from './chunkScan.worker';
import { readableScanner, type ChunkScanner } from './recording';

type Outcome = { messages: ScannedMessage[] } | { failure: Error } | { inline: true };

// Neighbouring chunks whose results are handed on together: the calling thread goes on with a run while the
// helpers read on.
const runBytes = 32 * 1024 * 1024;

/** Consecutive chunks grouped into runs of about `runBytes`. */
export function chunkRuns(jobs: ChunkJob[], most = runBytes): ChunkJob[][] {
  const runs: ChunkJob[][] = [];
  for (const job of jobs) {
    const run = runs.at(-1);
    const last = run?.at(-1);
    if (run && last && job.offset >= last.offset + last.length && job.offset + job.length - run[0].offset <= most)
      run.push(job);
    else runs.push([job]);
  }
  return runs;
}

/**
 * The runs split into at most `parts` shares of neighbouring runs with about equal bytes each (the indexes of
 * the runs of each share). A browser sets up every read of a local file anew, which costs as much as reading
 * tens of megabytes, so each helper reads its share through one stream.
 */
export function shares(runs: ChunkJob[][], parts: number): number[][] {
  const bytes = runs.map((run) => run.reduce((sum, job) => sum + job.length, 0));
  const total = bytes.reduce((sum, length) => sum + length, 0);
  const result: number[][] = [];
  let done = 0;
  for (let index = 0; index < runs.length; index += 1) {
    // A run joins the share its middle falls in.
    const share = Math.min(parts - 1, Math.floor(((done + bytes[index] / 2) * parts) / Math.max(1, total)));
    while (result.length <= share) result.push([]);
    result[share].push(index);
    done += bytes[index];
  }
  return result.filter((share) => share.length > 0);
}

export function workerPoolScanner(
  file: Blob,
  readable: IReadable,
  helpers: number,
  createHelper: () => Worker,
  most = runBytes,
): ChunkScanner {
  return async function* (chunks, channels, keepData, library) {
    const runs = chunkRuns(chunks, most);
    const outcomes = new Map<number, Outcome>();
    // Runs a live helper has yet to answer.
    const pending = new Set<number>();
    const waiting = new Map<number, () => void>();
    const settle = (sequence: number, outcome: Outcome) => {
      pending.delete(sequence);
      outcomes.set(sequence, outcome);
      waiting.get(sequence)?.();
    };
    const workers: Worker[] = [];
    for (let i = 0; i < Math.min(helpers, runs.length); i += 1) {
      try {
        workers.push(createHelper());
      } catch {
        break;
      }
    }
    for (const [index, share] of shares(runs, workers.length).entries()) {
      const worker = workers[index];
      const own = new Set(share);
      for (const sequence of share) pending.add(sequence);
      worker.onmessage = (event: MessageEvent<ScanReply>) => {
        const reply = event.data;
        own.delete(reply.sequence);
        settle(
          reply.sequence,
          reply.type === 'scanned' ? { messages: reply.messages } : { failure: new Error(reply.message) },
        );
      };
      worker.onerror = (event) => {
        event.preventDefault();
        worker.terminate();
        // What the helper has not answered is read here.
        for (const sequence of own) settle(sequence, { inline: true });
        own.clear();
      };
      worker.postMessage({
        type: 'setup',
        file,
        channels: [...channels],
        keepData: [...keepData],
        library,
      } satisfies ScanRequest);
      worker.postMessage({
        type: 'scan',
        runs: share.map((sequence) => ({ sequence, jobs: runs[sequence] })),
      } satisfies ScanRequest);
    }
    const inline = readableScanner(readable);
    try {
      for (let sequence = 0; sequence < runs.length; sequence += 1) {
        if (pending.has(sequence)) {
          await new Promise<void>((resolve) => waiting.set(sequence, resolve));
          waiting.delete(sequence);
        }
        const outcome = outcomes.get(sequence) ?? { inline: true };
        outcomes.delete(sequence);
        if ('failure' in outcome) throw outcome.failure;
        if ('messages' in outcome) {
          yield outcome.messages;
          continue;
        }
        // No helper took this run, or its helper failed: read it here.
        for await (const messages of inline(runs[sequence], channels, keepData, library)) yield messages;
      }
    } finally {
      for (const worker of workers) worker.terminate();
    }
  };
}
