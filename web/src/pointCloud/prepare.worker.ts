// The point-cloud preparation worker: takes the positions (their buffer moved in), answers the packed
// positions and their bounds (the buffer moved back).
import { preparePositions } from './prepare';

interface PrepareRequest {
  id: number;
  positions: Float32Array;
}

self.onmessage = (event: MessageEvent<PrepareRequest>) => {
  const { id, positions } = event.data;
  try {
    const started = performance.now();
    const prepared = preparePositions(positions);
    (self as unknown as Worker).postMessage(
      { id, positions: prepared.positions, bounds: prepared.bounds, workerMs: performance.now() - started },
      [prepared.positions.buffer],
    );
  } catch (error) {
    (self as unknown as Worker).postMessage({ id, error: error instanceof Error ? error.message : String(error) });
  }
};
