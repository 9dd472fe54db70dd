// Device polling ticks against a scripted boundary: when a refresh happens, which answers are stored,
// and that a failed refresh is tried again instead of being forgotten.
import { describe, expect, it, vi } from 'vitest';
import bootstrapSim from '../__fixtures__/bootstrap-sim.json';
import type { CorvelBootstrap, DeviceSummary } from '../boundary/schemas';
import { chooseSelection, createPollMemory, findAfterRestart, pollTick, type PollContext } from './devicePolling';

const sim = bootstrapSim as CorvelBootstrap;
const device = (serial: string): DeviceSummary => ({ ...sim.devices[0], id: `usb:a5e7:4301:${serial}`, serial });
const A = 'ORX000000000000000A';
const B = 'ORX000000000000000B';
const withDevices = (...serials: string[]): CorvelBootstrap => ({ ...sim, devices: serials.map(device) });

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function context(overrides: Partial<PollContext['boundary']> = {}) {
  const boundary = {
    getDeviceChangeEpoch: vi.fn(async () => '0'),
    refreshDevices: vi.fn(async () => sim.devices),
    getCorvelBootstrap: vi.fn(async () => sim),
    getDiagnostics: vi.fn(async () => []),
    ...overrides,
  };
  const ctx = {
    boundary,
    memory: createPollMemory(),
    alive: () => true,
    selection: () => ({ connectedSerial: null as string | null, selectedSerial: null as string | null }),
    storeBootstrap: vi.fn(),
    storeDiagnostics: vi.fn(),
    sink: vi.fn(),
  };
  return ctx;
}

describe('pollTick', () => {
  it('the first tick only remembers the epoch and reads the diagnostics', async () => {
    const ctx = context();
    await pollTick(ctx);
    expect(ctx.memory.lastSeenEpoch).toBe('0');
    expect(ctx.boundary.refreshDevices).not.toHaveBeenCalled();
    expect(ctx.storeDiagnostics).toHaveBeenCalledWith([]);
  });

  it('a changed epoch refreshes, stores the new bootstrap and then reads the diagnostics', async () => {
    const ctx = context({ getDeviceChangeEpoch: vi.fn(async () => '2') });
    ctx.memory.lastSeenEpoch = '1';
    await pollTick(ctx);
    expect(ctx.boundary.refreshDevices).toHaveBeenCalledTimes(1);
    expect(ctx.storeBootstrap).toHaveBeenCalledWith(sim, { next: sim.devices[0], matched: false });
    expect(ctx.memory.lastSeenEpoch).toBe('2');
    expect(ctx.storeDiagnostics).toHaveBeenCalled();
  });

  it.each([
    [
      'the refresh',
      {
        refreshDevices: vi
          .fn()
          .mockRejectedValueOnce('Command refresh_devices not found')
          .mockResolvedValue(sim.devices),
      },
    ],
    ['the bootstrap', { getCorvelBootstrap: vi.fn().mockRejectedValueOnce(new Error('busy')).mockResolvedValue(sim) }],
  ])('when %s fails the change is retried on the next tick', async (_name, failing) => {
    const ctx = context({ getDeviceChangeEpoch: vi.fn(async () => '5'), ...failing });
    ctx.memory.lastSeenEpoch = '4';
    await pollTick(ctx);
    expect(ctx.sink).toHaveBeenCalledTimes(1);
    expect(ctx.storeBootstrap).not.toHaveBeenCalled();
    expect(ctx.memory.lastSeenEpoch).toBe('4');
    expect(ctx.storeDiagnostics).toHaveBeenCalledTimes(1);

    await pollTick(ctx);
    expect(ctx.storeBootstrap).toHaveBeenCalledTimes(1);
    expect(ctx.memory.lastSeenEpoch).toBe('5');
  });

  it('two epoch changes in quick succession store only the later refresh', async () => {
    const slow = deferred<CorvelBootstrap>();
    const epochs = ['2', '3'];
    const ctx = context({
      getDeviceChangeEpoch: vi.fn(async () => epochs.shift()!),
      getCorvelBootstrap: vi.fn().mockReturnValueOnce(slow.promise).mockResolvedValueOnce(withDevices(B)),
    });
    ctx.memory.lastSeenEpoch = '1';
    const first = pollTick(ctx);
    await vi.waitFor(() => expect(ctx.boundary.getCorvelBootstrap).toHaveBeenCalledTimes(1));
    await pollTick(ctx);
    slow.resolve(withDevices(A));
    await first;
    expect(ctx.storeBootstrap).toHaveBeenCalledTimes(1);
    expect(ctx.storeBootstrap.mock.calls[0][0].devices[0].serial).toBe(B);
    expect(ctx.memory.lastSeenEpoch).toBe('3');
  });

  it('a tick during a refresh of the same epoch does not start another refresh', async () => {
    const slow = deferred<CorvelBootstrap>();
    const ctx = context({
      getDeviceChangeEpoch: vi.fn(async () => '2'),
      getCorvelBootstrap: vi.fn().mockReturnValueOnce(slow.promise),
    });
    ctx.memory.lastSeenEpoch = '1';
    const first = pollTick(ctx);
    await vi.waitFor(() => expect(ctx.boundary.getCorvelBootstrap).toHaveBeenCalledTimes(1));
    await pollTick(ctx);
    expect(ctx.boundary.refreshDevices).toHaveBeenCalledTimes(1);
    slow.resolve(sim);
    await first;
    expect(ctx.storeBootstrap).toHaveBeenCalledTimes(1);
  });

  it('a diagnostics read that began before a clear is discarded', async () => {
    const read = deferred<never[]>();
    const ctx = context({ getDiagnostics: vi.fn(() => read.promise) });
    const tick = pollTick(ctx);
    await vi.waitFor(() => expect(ctx.boundary.getDiagnostics).toHaveBeenCalled());
    ctx.memory.clearGeneration += 1;
    read.resolve([]);
    await tick;
    expect(ctx.storeDiagnostics).not.toHaveBeenCalled();
  });

  it('answers after the polling was set up afresh are dropped and the change stays pending', async () => {
    let alive = true;
    const ctx = { ...context({ getDeviceChangeEpoch: vi.fn(async () => '2') }), alive: () => alive };
    ctx.memory.lastSeenEpoch = '1';
    vi.mocked(ctx.boundary.refreshDevices).mockImplementationOnce(async () => {
      alive = false;
      return sim.devices;
    });
    await pollTick(ctx);
    expect(ctx.storeBootstrap).not.toHaveBeenCalled();
    expect(ctx.memory.lastSeenEpoch).toBe('1');
    expect(ctx.memory.refreshingEpoch).toBeNull();
  });

  it('an epoch read failure goes to the sink once and the tick ends', async () => {
    const ctx = context({
      getDeviceChangeEpoch: vi.fn().mockRejectedValue('Command get_device_change_epoch not found'),
    });
    await pollTick(ctx);
    expect(ctx.sink).toHaveBeenCalledTimes(1);
    expect(ctx.boundary.getDiagnostics).not.toHaveBeenCalled();
  });
});

describe('chooseSelection', () => {
  it.each([
    ['connected camera still there', [A, B], B, A, B, true],
    ['selected camera still there, none connected', [A, B], null, B, B, true],
    ['selected camera gone, none connected: the first', [A], null, B, A, false],
    ['connected camera gone: nothing', [A], B, B, null, false],
    ['no cameras at all', [], null, A, null, false],
  ])('%s', (_name, serials, connected, selected, next, matched) => {
    const choice = chooseSelection(
      withDevices(...(serials as string[])),
      connected as string | null,
      selected as string | null,
    );
    expect(choice.next?.serial ?? null).toBe(next);
    expect(choice.matched).toBe(matched);
  });
});

describe('findAfterRestart', () => {
  it.each([
    ['the camera came back', [A, B], A, A],
    ['the camera did not come back', [B], A, null],
  ])('%s', async (_name, serials, wanted, found) => {
    const boundary = {
      refreshDevices: vi.fn(async () => []),
      getCorvelBootstrap: vi.fn(async () => withDevices(...serials)),
    };
    const result = await findAfterRestart(boundary, wanted);
    expect(boundary.refreshDevices).toHaveBeenCalledBefore(boundary.getCorvelBootstrap);
    expect(result?.device.serial ?? null).toBe(found);
  });
});
