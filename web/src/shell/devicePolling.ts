// One tick of the once-a-second device polling: read the device-change epoch, refresh the device list and
// bootstrap when it moved, then read the diagnostics. Kept apart from React so the ordering and the guards
// against late answers can be followed (and tested) in one place.
import type { CorvelBootstrap, DeviceSummary, DiagnosticEntry } from '../boundary/schemas';
import type { DesktopBoundary } from '../boundary/desktopBoundary';

export const pollIntervalMs = 1000;

/** What outlives one polling set-up: the main view's counters and the last epoch whose refresh succeeded. */
export interface PollMemory {
  lastSeenEpoch: string | null;
  refreshGeneration: number;
  clearGeneration: number;
  /** The epoch a refresh is running for; ticks meanwhile do not start another one for the same epoch. */
  refreshingEpoch: string | null;
}

export function createPollMemory(): PollMemory {
  return { lastSeenEpoch: null, refreshGeneration: 0, clearGeneration: 0, refreshingEpoch: null };
}

export interface Selection {
  next: DeviceSummary | null;
  matched: boolean;
}

/** After a refresh: keep the wanted camera when it is still there; otherwise pick the first only when none is connected. */
export function chooseSelection(
  bootstrap: CorvelBootstrap,
  connectedSerial: string | null,
  selectedSerial: string | null,
): Selection {
  const wanted = connectedSerial ?? selectedSerial;
  const match = wanted === null ? undefined : bootstrap.devices.find((device) => device.serial === wanted);
  if (match) return { next: match, matched: true };
  if (connectedSerial === null) return { next: bootstrap.devices[0] ?? null, matched: false };
  return { next: null, matched: false };
}

export interface PollContext {
  boundary: Pick<DesktopBoundary, 'getDeviceChangeEpoch' | 'refreshDevices' | 'getCorvelBootstrap' | 'getDiagnostics'>;
  memory: PollMemory;
  alive(): boolean;
  selection(): { connectedSerial: string | null; selectedSerial: string | null };
  storeBootstrap(bootstrap: CorvelBootstrap, selection: Selection): void;
  storeDiagnostics(list: DiagnosticEntry[]): void;
  sink(failure: unknown): void;
}

export async function pollTick(ctx: PollContext): Promise<void> {
  const { boundary, memory } = ctx;
  let epoch: string;
  try {
    epoch = await boundary.getDeviceChangeEpoch();
  } catch (failure) {
    if (ctx.alive()) ctx.sink(failure);
    return;
  }
  if (!ctx.alive()) return;

  if (memory.lastSeenEpoch === null) {
    memory.lastSeenEpoch = epoch;
  } else if (epoch !== memory.lastSeenEpoch && memory.refreshingEpoch !== epoch) {
    memory.refreshGeneration += 1;
    const generation = memory.refreshGeneration;
    memory.refreshingEpoch = epoch;
    try {
      await boundary.refreshDevices();
      const bootstrap = await boundary.getCorvelBootstrap();
      if (!ctx.alive() || memory.refreshGeneration !== generation) return;
      // Only now is the change handled: a refresh that failed leaves the old epoch, so the next tick retries.
      memory.lastSeenEpoch = epoch;
      const { connectedSerial, selectedSerial } = ctx.selection();
      ctx.storeBootstrap(bootstrap, chooseSelection(bootstrap, connectedSerial, selectedSerial));
    } catch (failure) {
      if (ctx.alive()) ctx.sink(failure);
    } finally {
      if (memory.refreshGeneration === generation) memory.refreshingEpoch = null;
    }
  }

  const clearGeneration = memory.clearGeneration;
  try {
    const list = await boundary.getDiagnostics();
    if (ctx.alive() && memory.clearGeneration === clearGeneration) ctx.storeDiagnostics(list);
  } catch (failure) {
    if (ctx.alive()) ctx.sink(failure);
  }
}

/**
 * After a USB update restarts a camera: refresh and bootstrap again, and answer the new bootstrap with the
 * camera of that serial when it came back, or null (the old bootstrap stays).
 */
export async function findAfterRestart(
  boundary: Pick<DesktopBoundary, 'refreshDevices' | 'getCorvelBootstrap'>,
  serial: string,
): Promise<{ bootstrap: CorvelBootstrap; device: DeviceSummary } | null> {
  await boundary.refreshDevices();
  const bootstrap = await boundary.getCorvelBootstrap();
  const device = bootstrap.devices.find((candidate) => candidate.serial === serial);
  return device ? { bootstrap, device } : null;
}
