// The page's side of the preparation worker: one preparation at a time, buffers moved both ways, pending
// work failed when the viewer closes. Where module workers are missing the same preparation runs here.
import { preparePositions, type PreparedPositions } from './prepare';

export interface PreparedCloud extends PreparedPositions {
  /** Time the preparation itself took, in milliseconds (inside the worker when there is one). */
  workerMs: number;
}

interface WorkerAnswer {
  id: number;
  positions?: Float32Array;
  bounds?: PreparedPositions['bounds'];
  workerMs?: number;
  error?: string;
}

export type WorkerFactory = () => Worker | null;

export function createPrepareWorker(): Worker | null {
  if (typeof Worker === 'undefined') return null;
  return new Worker(new URL('./prepare.worker.ts', import.meta.url), { type: 'module', name: 'prepare.worker' });
}

export class PointCloudPreparer {
  private worker: Worker | null;
  private pending: { id: number; resolve: (value: PreparedCloud) => void; reject: (error: Error) => void } | null =
    null;
  private counter = 0;
  private closed = false;

  constructor(factory: WorkerFactory = createPrepareWorker) {
    this.worker = factory();
    if (this.worker) {
      this.worker.onmessage = (event: MessageEvent<WorkerAnswer>) => this.answer(event.data);
      this.worker.onerror = (event: ErrorEvent) => {
        event.preventDefault?.();
        this.fail(new Error(event.message || 'Point-cloud worker failed'));
      };
      this.worker.onmessageerror = () => this.fail(new Error('Point-cloud worker failed'));
    }
  }

  prepare(positions: Float32Array): Promise<PreparedCloud> {
    if (this.closed) return Promise.reject(new Error('Point-cloud viewer closed'));
    if (this.pending) return Promise.reject(new Error('Point-cloud preparation already pending'));
    if (!this.worker) {
      const started = performance.now();
      const prepared = preparePositions(positions);
      return Promise.resolve({ ...prepared, workerMs: performance.now() - started });
    }
    this.counter += 1;
    const id = this.counter;
    const worker = this.worker;
    return new Promise<PreparedCloud>((resolve, reject) => {
      this.pending = { id, resolve, reject };
      worker.postMessage({ id, positions }, [positions.buffer]);
    });
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.worker?.terminate();
    this.worker = null;
    this.fail(new Error('Point-cloud viewer closed'));
  }

  private answer(data: WorkerAnswer): void {
    const pending = this.pending;
    if (!pending || pending.id !== data.id) return;
    this.pending = null;
    if (data.error !== undefined || !data.positions) {
      pending.reject(new Error(data.error || 'Point-cloud worker failed'));
      return;
    }
    pending.resolve({ positions: data.positions, bounds: data.bounds, workerMs: data.workerMs ?? 0 });
  }

  private fail(error: Error): void {
    const pending = this.pending;
    this.pending = null;
    pending?.reject(error);
  }
}
