// The view that draws in a worker, seen from the page: what it sends the worker, the copy it keeps for
// fitting the camera, what happens when the worker cannot draw or the pane closes, and that a page whose
// worker could not draw starts no other.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SceneAnswer } from './sceneContent';
import { FakeWorker } from './sceneFixtures';
import { SceneWorkers, WorkerPointCloudScene, openPointCloudView, type PointCloudView } from './scene';

const offscreen = { offscreen: true } as unknown as OffscreenCanvas;
let host: HTMLDivElement;
const expectNear = (actual: number[], expected: number[]) =>
  expected.forEach((value, i) => expect(actual[i]).toBeCloseTo(value, 9));

beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
  HTMLCanvasElement.prototype.transferControlToOffscreen = () => offscreen;
  // jsdom has no WebGL: the page's own drawing fails as in a window without it.
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
});

afterEach(() => {
  host.remove();
  vi.restoreAllMocks();
});

function open(worker = new FakeWorker(), workers = new SceneWorkers(() => worker as unknown as Worker)) {
  const replaced: { view: PointCloudView | null; failure?: string }[] = [];
  const view = openPointCloudView(
    host,
    () => 3,
    (next, failure) => replaced.push({ view: next, failure }),
    workers,
  );
  return { view, worker, replaced };
}

/** A page's supply of workers that counts how many it started; each is handed to `started`. */
function countingWorkers() {
  const started: FakeWorker[] = [];
  const workers = new SceneWorkers(() => {
    const worker = new FakeWorker();
    started.push(worker);
    return worker as unknown as Worker;
  });
  return { workers, started };
}

const webglMissing = 'THREE.WebGLRenderer: Error creating WebGL context.';
const workerFailures: [string, (worker: FakeWorker) => void][] = [
  [
    'answers a failure',
    (worker) => worker.onmessage?.({ data: { type: 'failure', message: 'no' } } as MessageEvent<SceneAnswer>),
  ],
  ['fails to start', (worker) => worker.onerror?.(new ErrorEvent('error', { message: 'bad module' }))],
];

describe('the view drawing in a worker', () => {
  it('moves the canvas to the worker and sends the camera after every change', () => {
    const { view, worker } = open();
    expect(view).toBeInstanceOf(WorkerPointCloudScene);
    const canvas = host.querySelector('canvas');
    expect(canvas?.className).toBe('point-cloud-canvas');
    expect(canvas?.style.cursor).toBe('grab');
    expect(worker.posted[0]).toEqual({
      message: { type: 'init', canvas: offscreen, pixelRatio: 1, pointSize: 3 },
      transfer: [offscreen],
    });
    view.resize(400.7, 200.2);
    expect(worker.of('size').at(-1)).toEqual({ type: 'size', width: 400, height: 200 });
    expect(worker.of('camera').at(-1)?.camera).toMatchObject({
      aspect: 2,
      fov: 55,
      near: 0.01,
      far: 100,
      up: [0, -1, 0],
      position: view.camera.position.toArray(),
      quaternion: view.camera.quaternion.toArray(),
    });
    expectNear(view.camera.position.toArray(), [0, -1.2, -1.5]);
    view.setPointSize(5);
    view.setAxesVisible(false);
    view.setGridVisible(true);
    expect(worker.posted.slice(-3).map((p) => p.message)).toEqual([
      { type: 'pointSize', size: 5 },
      { type: 'axes', visible: false },
      { type: 'grid', visible: true },
    ]);
  });

  it('moves each cloud to the worker and still fits and resets the camera on its copy', () => {
    const { view, worker } = open();
    view.resize(100, 100);
    const positions = new Float32Array([1, 2, 3, -1, 0, 5, 0, 1, 4]);
    const bounds = { minimum: [-1, 0, 3] as [number, number, number], maximum: [1, 2, 5] as [number, number, number] };
    view.update(positions, bounds);
    const sent = worker.posted.at(-1);
    expect(sent?.message).toEqual({ type: 'cloud', positions, bounds });
    expect(sent?.transfer).toEqual([positions.buffer]);
    // What the browser does to a moved buffer: the page can no longer read it.
    structuredClone(positions.buffer, { transfer: [positions.buffer] });
    expect(view.lastCount).toBe(3);
    // What is on screen is what the worker says it drew, not what was sent to it.
    const drawn: number[] = [];
    view.onDrawn = (points) => drawn.push(points);
    expect(drawn).toEqual([]);
    worker.onmessage?.({ data: { type: 'drawn', points: 3 } } as MessageEvent<SceneAnswer>);
    expect(drawn).toEqual([3]);

    const cameras = worker.of('camera').length;
    expect(view.fit()).toBe(true);
    expect(view.controls.target.toArray()).toEqual([0, 1, 4]);
    expect(worker.of('camera').length).toBeGreaterThan(cameras);
    const fitted = worker.of('camera').at(-1)?.camera;
    expect(fitted?.position).toEqual(view.camera.position.toArray());
    expect(fitted?.quaternion).toEqual(view.camera.quaternion.toArray());
    expect(fitted?.near).toBe(view.camera.near);

    view.userMoved = true;
    view.update(new Float32Array([Number.NaN, 0, 0]), undefined);
    view.resetCamera();
    expect(view.userMoved).toBe(false);
    expect(view.controls.target.toArray()).toEqual([0, 0, 1.5]);
    expect(worker.of('camera').at(-1)?.camera).toMatchObject({
      position: view.camera.position.toArray(),
      near: 0.01,
      far: 100,
    });
    expectNear(view.camera.position.toArray(), [0, -1.2, -1.5]);
  });

  it.each(workerFailures)(
    'a worker that %s gives way to drawing on the page, whose own failure is shown',
    (_, failWorker) => {
      const { worker, replaced } = open();
      failWorker(worker);
      expect(worker.terminated).toBe(true);
      expect(replaced).toEqual([{ view: null, failure: webglMissing }]);
      expect(host.querySelector('canvas')).toBeNull();
    },
  );

  it.each(workerFailures)('after a worker that %s, every later view draws on the page at once', (_, failWorker) => {
    const { workers, started } = countingWorkers();
    open(undefined, workers);
    failWorker(started[0]);
    for (let opening = 0; opening < 2; opening += 1) {
      const replaced: unknown[] = [];
      expect(() =>
        openPointCloudView(
          host,
          () => 3,
          (...answer) => replaced.push(answer),
          workers,
        ),
      ).toThrow(webglMissing);
      expect(replaced).toEqual([]);
    }
    expect(started).toHaveLength(1);
  });

  it('a worker that draws, or a pane closed before it answered, leaves the next view its own worker', () => {
    const { workers, started } = countingWorkers();
    const drawing = open(undefined, workers);
    started[0].onmessage?.({ data: { type: 'drawn', points: 3 } } as MessageEvent<SceneAnswer>);
    drawing.view.dispose();
    const closed = open(undefined, workers);
    closed.view.dispose();
    expect(open(undefined, workers).view).toBeInstanceOf(WorkerPointCloudScene);
    expect(started).toHaveLength(3);
  });

  it('closing the pane ends the worker and sends it nothing more', () => {
    const { view, worker } = open();
    const drawn: number[] = [];
    view.onDrawn = (points) => drawn.push(points);
    view.dispose();
    worker.onmessage?.({ data: { type: 'drawn', points: 3 } } as MessageEvent<SceneAnswer>);
    expect(drawn).toEqual([]);
    const sent = worker.posted.length;
    view.resize(10, 10);
    view.update(new Float32Array([0, 0, 1]), undefined);
    expect(worker.terminated).toBe(true);
    expect(worker.posted).toHaveLength(sent);
    expect(host.querySelector('canvas')).toBeNull();
  });

  it.each([
    ['the browser has none', () => null],
    [
      'starting one throws',
      () => {
        throw new Error('no module workers');
      },
    ],
  ])('draws on the page where no worker can draw: %s', (_, factory) => {
    expect(() =>
      openPointCloudView(
        host,
        () => 3,
        () => {},
        new SceneWorkers(factory),
      ),
    ).toThrow(webglMissing);
  });
});
