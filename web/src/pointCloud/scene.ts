// The WebGL scene of the viewer (three.js): points with distance attenuation in a reused buffer that
// grows by doubling, mirrored axes, a grid in the x-y plane, orbit controls, and drawing on demand only
// (after a new cloud, a camera move, a resize or a changed setting).
import {
  AxesHelper,
  Box3,
  BufferAttribute,
  BufferGeometry,
  Color,
  DynamicDrawUsage,
  GridHelper,
  PerspectiveCamera,
  Points,
  PointsMaterial,
  Scene,
  Sphere,
  Vector3,
  WebGLRenderer,
} from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { computeFit, defaultCameraPosition, defaultCameraTarget } from './fit';
import type { Bounds } from './prepare';

export const fieldOfViewDegrees = 55;

export class PointCloudScene {
  readonly renderer: WebGLRenderer;
  readonly camera: PerspectiveCamera;
  readonly controls: OrbitControls;
  private readonly scene = new Scene();
  private readonly geometry = new BufferGeometry();
  private readonly material: PointsMaterial;
  private readonly points: Points;
  private readonly axes = new AxesHelper(0.3);
  private readonly grid = new GridHelper(4, 16, 0x285166, 0x183342);
  private buffer = new Float32Array(3);
  private attribute: BufferAttribute;
  private frameRequested = false;
  private disposed = false;
  /** The last positions drawn (packed x, y, z) and how many points they hold. */
  lastPositions: Float32Array | null = null;
  lastCount = 0;
  userMoved = false;
  onUserMove: (() => void) | null = null;

  constructor(container: HTMLElement, pointSize: number) {
    // Throws when the window cannot give a WebGL context; the viewer shows its text then.
    this.renderer = new WebGLRenderer({ antialias: true, alpha: false });
    this.renderer.setClearColor(new Color('#08111c'), 1);
    this.renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
    this.renderer.domElement.className = 'point-cloud-canvas';
    container.appendChild(this.renderer.domElement);

    this.camera = new PerspectiveCamera(fieldOfViewDegrees, 1, 0.01, 100);
    this.camera.up.set(0, -1, 0);
    this.camera.position.set(...defaultCameraPosition);

    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.enableRotate = true;
    this.controls.enablePan = true;
    this.controls.enableZoom = true;
    this.controls.target.set(...defaultCameraTarget);
    this.controls.update();
    const canvas = this.renderer.domElement;
    canvas.style.cursor = 'grab';
    this.controls.addEventListener('start', () => {
      canvas.style.cursor = 'grabbing';
      this.userMoved = true;
      this.onUserMove?.();
    });
    this.controls.addEventListener('end', () => {
      canvas.style.cursor = 'grab';
    });
    this.controls.addEventListener('change', () => this.requestDraw());

    this.attribute = new BufferAttribute(this.buffer, 3);
    this.attribute.setUsage(DynamicDrawUsage);
    this.geometry.setAttribute('position', this.attribute);
    this.geometry.setDrawRange(0, 0);
    this.material = new PointsMaterial({ color: new Color('#27d7ff'), size: pointSize / 1000, sizeAttenuation: true });
    this.points = new Points(this.geometry, this.material);
    this.points.frustumCulled = false;

    this.axes.scale.set(-1, 1, 1);
    this.grid.rotation.x = Math.PI / 2;
    this.grid.renderOrder = -1;
    const gridMaterials = Array.isArray(this.grid.material) ? this.grid.material : [this.grid.material];
    for (const material of gridMaterials) material.depthWrite = false;

    this.scene.add(this.grid, this.axes, this.points);
  }

  resize(width: number, height: number): void {
    const w = Math.max(1, Math.floor(width));
    const h = Math.max(1, Math.floor(height));
    this.renderer.setSize(w, h, false);
    this.renderer.domElement.style.width = '100%';
    this.renderer.domElement.style.height = '100%';
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    this.requestDraw();
  }

  setPointSize(size: number): void {
    this.material.size = size / 1000;
    this.requestDraw();
  }

  setAxesVisible(visible: boolean): void {
    this.axes.visible = visible;
    this.requestDraw();
  }

  setGridVisible(visible: boolean): void {
    this.grid.visible = visible;
    this.requestDraw();
  }

  /** Copies a prepared cloud into the geometry; only the new points' range is uploaded. */
  update(positions: Float32Array, bounds: Bounds | undefined): void {
    const needed = positions.length;
    if (this.buffer.length < needed) {
      this.buffer = new Float32Array(Math.max(3, needed, this.buffer.length * 2));
      this.attribute = new BufferAttribute(this.buffer, 3);
      this.attribute.setUsage(DynamicDrawUsage);
      this.geometry.setAttribute('position', this.attribute);
    }
    this.buffer.set(positions);
    this.attribute.clearUpdateRanges();
    this.attribute.addUpdateRange(0, needed);
    this.attribute.needsUpdate = true;
    const count = needed / 3;
    this.geometry.setDrawRange(0, count);
    if (bounds) {
      this.geometry.boundingBox = new Box3(new Vector3(...bounds.minimum), new Vector3(...bounds.maximum));
    } else {
      this.geometry.computeBoundingBox();
    }
    this.geometry.boundingSphere = this.geometry.boundingBox
      ? this.geometry.boundingBox.getBoundingSphere(new Sphere())
      : new Sphere();
    this.lastPositions = this.buffer;
    this.lastCount = count;
    this.requestDraw();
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
    this.requestDraw();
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
    this.requestDraw();
  }

  requestDraw(): void {
    if (this.frameRequested || this.disposed) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      if (!this.disposed) this.renderer.render(this.scene, this.camera);
    });
  }

  dispose(): void {
    this.disposed = true;
    this.controls.dispose();
    this.geometry.dispose();
    this.material.dispose();
    this.axes.dispose();
    this.grid.dispose();
    this.renderer.dispose();
    this.renderer.domElement.remove();
  }
}
