// The viewer's 3D view: the camera and orbit controls live on the page's canvas; the drawing happens in a
// worker on an OffscreenCanvas where the browser allows it, otherwise here. Without a GPU the browser draws
// WebGL in software and the page's frame waits on that draw, which on the main thread delays everything
// else the page does (new frame sets are learnt late and their clouds are asked for after they are gone).
// Draws on demand only: after a new cloud, a camera move, a resize or a changed setting. A view outlives the
// pane that shows it (see keptView.ts): its canvas is moved into each pane that opens and taken out of the
// page when that pane closes, so the page makes one WebGL context for its whole life.
import { PerspectiveCamera, type WebGLRenderer } from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { computeFit, defaultCameraPosition, defaultCameraTarget } from './fit';
import type { Bounds } from './prepare';
import { SceneContent, createRenderer, type CameraState, type SceneAnswer, type SceneMessage } from './sceneContent';

export const fieldOfViewDegrees = 55;

const pixelRatio = () => Math.min(2, window.devicePixelRatio || 1);

/** Camera, controls and fit on the page's canvas; how the picture is drawn is left to the two kinds below. */
export abstract class PointCloudView {
  readonly camera: PerspectiveCamera;
  readonly controls: OrbitControls;
  readonly canvas: HTMLCanvasElement;
  /** The last positions drawn (packed x, y, z) and how many points they hold. */
  lastPositions: Float32Array | null = null;
  lastCount = 0;
  userMoved = false;
  onUserMove: (() => void) | null = null;
  /** A picture with so many points is on its way to the screen. */
  onDrawn: ((points: number) => void) | null = null;
  protected disposed = false;

  protected constructor(canvas: HTMLCanvasElement, container: HTMLElement | null) {
    this.canvas = canvas;
    canvas.className = 'point-cloud-canvas';
    container?.appendChild(canvas);

    this.camera = new PerspectiveCamera(fieldOfViewDegrees, 1, 0.01, 100);
    this.camera.up.set(0, -1, 0);
    this.camera.position.set(...defaultCameraPosition);

    this.controls = new OrbitControls(this.camera, canvas);
    this.controls.enableRotate = true;
    this.controls.enablePan = true;
    this.controls.enableZoom = true;
    this.controls.target.set(...defaultCameraTarget);
    this.controls.update();
    canvas.style.cursor = 'grab';
    this.controls.addEventListener('start', () => {
      canvas.style.cursor = 'grabbing';
      this.userMoved = true;
      this.onUserMove?.();
    });
    this.controls.addEventListener('end', () => {
      canvas.style.cursor = 'grab';
    });
    this.controls.addEventListener('change', () => this.cameraChanged());
  }

  /** Called after every change of the camera (move, fit, reset, resize). */
  protected abstract cameraChanged(): void;
  protected abstract resizeSurface(width: number, height: number): void;
  abstract setPointSize(size: number): void;
  abstract setAxesVisible(visible: boolean): void;
  abstract setGridVisible(visible: boolean): void;
  /** Draws a prepared cloud; its positions may be moved away and must not be used afterwards. */
  abstract update(positions: Float32Array, bounds: Bounds | undefined): void;
  /** Forgets the drawn cloud, keeping the buffers that held it for the next one. */
  protected abstract clearCloud(): void;

  /** Shows the canvas in `container`, wherever it was before. */
  attachTo(container: HTMLElement): void {
    if (this.disposed) return;
    container.appendChild(this.canvas);
    this.cameraChanged();
  }

  /** Takes the canvas out of the page; the context and its buffers stay for the next pane. */
  detach(): void {
    this.onDrawn = null;
    this.onUserMove = null;
    this.canvas.remove();
  }

  /**
   * Back to what a new view shows, for the next pane: no cloud and the camera where it starts, so that pane
   * waits for its own first cloud and fits the camera to it as a pane of its own would.
   */
  restart(): void {
    this.lastPositions = null;
    this.lastCount = 0;
    this.userMoved = false;
    this.clearCloud();
    this.resetCamera();
  }

  resize(width: number, height: number): void {
    const w = Math.max(1, Math.floor(width));
    const h = Math.max(1, Math.floor(height));
    this.resizeSurface(w, h);
    this.canvas.style.width = '100%';
    this.canvas.style.height = '100%';
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    this.cameraChanged();
  }

  /** Points the camera at the drawn cloud; false when it has no finite point. */
  fit(): boolean {
    if (!this.lastPositions) return false;
    const fit = computeFit(this.lastPositions, this.lastCount, fieldOfViewDegrees);
    if (!fit) return false;
    this.controls.target.set(...fit.target);
    this.camera.position.set(...fit.position);
    this.camera.near = fit.near;
    this.camera.far = fit.far;
    this.camera.updateProjectionMatrix();
    this.controls.update();
    this.cameraChanged();
    return true;
  }

  resetCamera(): void {
    this.userMoved = false;
    if (this.fit()) return;
    this.camera.position.set(...defaultCameraPosition);
    this.controls.target.set(...defaultCameraTarget);
    this.camera.near = 0.01;
    this.camera.far = 100;
    this.camera.updateProjectionMatrix();
    this.controls.update();
    this.cameraChanged();
  }

  /** Takes over where another view's camera stands and what it drew. */
  adopt(other: PointCloudView): void {
    this.userMoved = other.userMoved;
    this.onUserMove = other.onUserMove;
    this.onDrawn = other.onDrawn;
    this.camera.position.copy(other.camera.position);
    this.camera.near = other.camera.near;
    this.camera.far = other.camera.far;
    this.camera.updateProjectionMatrix();
    this.controls.target.copy(other.controls.target);
    this.controls.update();
    this.cameraChanged();
    if (other.lastPositions && other.lastCount > 0) {
      this.update(other.lastPositions.slice(0, other.lastCount * 3), undefined);
    }
  }

  dispose(): void {
    this.disposed = true;
    this.controls.dispose();
    this.canvas.remove();
  }
}

/** Draws on the page's main thread: where the browser cannot draw in a worker. */
export class PointCloudScene extends PointCloudView {
  readonly renderer: WebGLRenderer;
  private readonly content: SceneContent;
  private frameRequested = false;

  constructor(
    container: HTMLElement | null,
    pointSize: number,
    makeRenderer: () => WebGLRenderer = () => createRenderer(undefined, pixelRatio()),
  ) {
    // Throws when the window cannot give a WebGL context; the viewer shows its text then.
    const renderer = makeRenderer();
    super(renderer.domElement, container);
    this.renderer = renderer;
    this.content = new SceneContent(pointSize);
  }

  protected cameraChanged(): void {
    this.requestDraw();
  }

  protected resizeSurface(width: number, height: number): void {
    this.renderer.setSize(width, height, false);
  }

  setPointSize(size: number): void {
    this.content.setPointSize(size);
    this.requestDraw();
  }

  setAxesVisible(visible: boolean): void {
    this.content.setAxesVisible(visible);
    this.requestDraw();
  }

  setGridVisible(visible: boolean): void {
    this.content.setGridVisible(visible);
    this.requestDraw();
  }

  update(positions: Float32Array, bounds: Bounds | undefined): void {
    this.lastPositions = this.content.update(positions, bounds);
    this.lastCount = positions.length / 3;
    this.requestDraw();
    this.onDrawn?.(this.lastCount);
  }

  protected clearCloud(): void {
    this.content.clear();
  }

  requestDraw(): void {
    // The controls report changes while the base class is still being built; a canvas out of the page is
    // drawn once it is shown again.
    if (this.frameRequested || this.disposed || !this.content || !this.canvas.isConnected) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      if (!this.disposed && this.canvas.isConnected) this.content.render(this.renderer, this.camera);
    });
  }

  dispose(): void {
    super.dispose();
    this.content.dispose();
    this.renderer.dispose();
  }
}

/** Draws in a worker; keeps a copy of the last cloud here for fitting the camera. */
export class WorkerPointCloudScene extends PointCloudView {
  private readonly worker: Worker;
  private copy = new Float32Array(3);
  /** The worker could not draw; the text of its failure. */
  onFailure: ((message: string) => void) | null = null;

  constructor(container: HTMLElement | null, pointSize: number, worker: Worker) {
    const canvas = document.createElement('canvas');
    super(canvas, container);
    this.worker = worker;
    worker.onmessage = (event: MessageEvent<SceneAnswer>) => {
      const answer = event.data;
      if (answer?.type === 'failure') this.fail(answer.message);
      else if (answer?.type === 'drawn' && !this.disposed) this.onDrawn?.(answer.points);
    };
    worker.onerror = (event: ErrorEvent) => {
      event.preventDefault?.();
      this.fail(event.message || 'Point-cloud worker failed');
    };
    const offscreen = canvas.transferControlToOffscreen();
    this.post({ type: 'init', canvas: offscreen, pixelRatio: pixelRatio(), pointSize }, [offscreen]);
    this.cameraChanged();
  }

  protected cameraChanged(): void {
    // The controls report changes while the base class is still being built.
    if (!this.worker) return;
    const camera = this.camera;
    const state: CameraState = {
      position: camera.position.toArray() as CameraState['position'],
      quaternion: camera.quaternion.toArray() as CameraState['quaternion'],
      up: camera.up.toArray() as CameraState['up'],
      near: camera.near,
      far: camera.far,
      aspect: camera.aspect,
      fov: camera.fov,
    };
    this.post({ type: 'camera', camera: state });
  }

  protected resizeSurface(width: number, height: number): void {
    this.post({ type: 'size', width, height });
  }

  setPointSize(size: number): void {
    this.post({ type: 'pointSize', size });
  }

  setAxesVisible(visible: boolean): void {
    this.post({ type: 'axes', visible });
  }

  setGridVisible(visible: boolean): void {
    this.post({ type: 'grid', visible });
  }

  update(positions: Float32Array, bounds: Bounds | undefined): void {
    const needed = positions.length;
    if (this.copy.length < needed) this.copy = new Float32Array(Math.max(3, needed, this.copy.length * 2));
    this.copy.set(positions);
    this.lastPositions = this.copy;
    this.lastCount = needed / 3;
    this.post({ type: 'cloud', positions, bounds }, [positions.buffer]);
  }

  protected clearCloud(): void {
    this.post({ type: 'clear' });
  }

  dispose(): void {
    if (this.disposed) return;
    super.dispose();
    this.worker.onmessage = null;
    this.worker.onerror = null;
    this.worker.terminate();
  }

  private post(message: SceneMessage, transfer: Transferable[] = []): void {
    if (!this.disposed) this.worker.postMessage(message, transfer);
  }

  private fail(message: string): void {
    if (this.disposed) return;
    this.onFailure?.(message);
  }
}

export function createSceneWorker(): Worker | null {
  if (typeof Worker === 'undefined' || typeof OffscreenCanvas === 'undefined') return null;
  if (typeof HTMLCanvasElement.prototype.transferControlToOffscreen !== 'function') return null;
  return new Worker(new URL('./scene.worker.ts', import.meta.url), { type: 'module', name: 'scene.worker' });
}

/**
 * Where the page's drawing workers come from. A browser either can draw in a worker or cannot (WebKitGTK
 * has OffscreenCanvas but no WebGL in workers), and that does not change while the page lives: once one
 * worker could not draw, every later view draws on the page straight away instead of first starting a
 * worker that fails and then building the page's renderer anyway.
 */
export class SceneWorkers {
  private failed = false;

  constructor(private readonly factory: () => Worker | null = createSceneWorker) {}

  /** A new drawing worker, or null where the page must draw itself. */
  create(): Worker | null {
    if (this.failed) return null;
    try {
      return this.factory();
    } catch {
      return null;
    }
  }

  /** A worker could not draw: no later view tries one. */
  markFailed(): void {
    this.failed = true;
  }
}

const pageSceneWorkers = new SceneWorkers();

/**
 * Opens the view: drawn in a worker where the browser allows it, else on the page. A worker that cannot draw
 * (no WebGL there, or no module worker) is replaced by a view on the page, handed to `replaced`, and `workers`
 * starts no other. Throws when the page itself cannot draw either. `makeRenderer` makes the page's renderer.
 */
export function openPointCloudView(
  container: HTMLElement,
  pointSize: () => number,
  replaced: (view: PointCloudView | null, failure?: string) => void,
  workers: SceneWorkers = pageSceneWorkers,
  makeRenderer?: () => WebGLRenderer,
): PointCloudView {
  const worker = workers.create();
  if (!worker) return new PointCloudScene(container, pointSize(), makeRenderer);
  const view = new WorkerPointCloudScene(container, pointSize(), worker);
  view.onFailure = () => {
    workers.markFailed();
    // The replacement goes where the failed view's canvas is now: the pane that shows it, or none.
    const shownIn = view.canvas.parentElement;
    view.dispose();
    let fallback: PointCloudScene;
    try {
      fallback = new PointCloudScene(shownIn, pointSize(), makeRenderer);
    } catch (failure) {
      replaced(null, failure instanceof Error ? failure.message || 'WebGL unavailable' : String(failure));
      return;
    }
    fallback.adopt(view);
    replaced(fallback);
  };
  return view;
}
