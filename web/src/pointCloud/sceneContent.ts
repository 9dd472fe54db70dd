// What the viewer draws, apart from the camera: points with distance attenuation in a reused buffer that
// grows by doubling, mirrored axes and a grid in the x-y plane. Shared by the page's own scene and by the
// drawing worker, so both show the same picture.
import {
  AxesHelper,
  Box3,
  BufferAttribute,
  BufferGeometry,
  Color,
  DynamicDrawUsage,
  GridHelper,
  type PerspectiveCamera,
  Points,
  PointsMaterial,
  Scene,
  Sphere,
  Vector3,
  WebGLRenderer,
} from 'three';
import type { Bounds } from './prepare';

/**
 * Throws when no WebGL context can be had; the viewer shows the failure's text then. The points are not
 * multisampled. On a machine without a GPU the context is a software rasteriser (Mesa's llvmpipe under
 * WebKitGTK, which reports every renderer as the same GPU, SwiftShader under Chromium), and every extra
 * sample of a frame's tens of thousands of points is paid for by the processor that also decodes and paints
 * the pictures, on the page's own thread in WebKitGTK: multisampled, both engines drew a fifth fewer
 * infrared pictures while the cloud was shown.
 */
export function createRenderer(canvas?: OffscreenCanvas, pixelRatio = 1): WebGLRenderer {
  const renderer = new WebGLRenderer(
    canvas ? { canvas, antialias: false, alpha: false } : { antialias: false, alpha: false },
  );
  renderer.setClearColor(new Color('#08111c'), 1);
  renderer.setPixelRatio(pixelRatio);
  return renderer;
}

export class SceneContent {
  private readonly scene = new Scene();
  private readonly geometry = new BufferGeometry();
  private readonly material: PointsMaterial;
  private readonly points: Points;
  private readonly axes = new AxesHelper(0.3);
  private readonly grid = new GridHelper(4, 16, 0x285166, 0x183342);
  private buffer = new Float32Array(3);
  private attribute: BufferAttribute;
  /** How many points the last cloud holds. */
  count = 0;

  constructor(pointSize: number) {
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

  setPointSize(size: number): void {
    this.material.size = size / 1000;
  }

  setAxesVisible(visible: boolean): void {
    this.axes.visible = visible;
  }

  setGridVisible(visible: boolean): void {
    this.grid.visible = visible;
  }

  /** Copies a prepared cloud into the geometry; only the new points' range is uploaded. Answers the copy. */
  update(positions: Float32Array, bounds: Bounds | undefined): Float32Array {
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
    this.count = needed / 3;
    this.geometry.setDrawRange(0, this.count);
    if (bounds) {
      this.geometry.boundingBox = new Box3(new Vector3(...bounds.minimum), new Vector3(...bounds.maximum));
    } else {
      this.geometry.computeBoundingBox();
    }
    this.geometry.boundingSphere = this.geometry.boundingBox
      ? this.geometry.boundingBox.getBoundingSphere(new Sphere())
      : new Sphere();
    return this.buffer;
  }

  /** No points drawn; the buffer stays, so the next cloud of a like size uploads into it. */
  clear(): void {
    this.count = 0;
    this.geometry.setDrawRange(0, 0);
  }

  render(renderer: WebGLRenderer, camera: PerspectiveCamera): void {
    renderer.render(this.scene, camera);
  }

  dispose(): void {
    this.geometry.dispose();
    this.material.dispose();
    this.axes.dispose();
    this.grid.dispose();
  }
}

/** The camera as the page holds it, sent to the drawing worker after every change. */
export interface CameraState {
  position: [number, number, number];
  quaternion: [number, number, number, number];
  up: [number, number, number];
  near: number;
  far: number;
  aspect: number;
  fov: number;
}

export type SceneMessage =
  | { type: 'init'; canvas: OffscreenCanvas; pixelRatio: number; pointSize: number }
  | { type: 'size'; width: number; height: number }
  | { type: 'camera'; camera: CameraState }
  | { type: 'cloud'; positions: Float32Array; bounds: Bounds | undefined }
  | { type: 'clear' }
  | { type: 'pointSize'; size: number }
  | { type: 'axes'; visible: boolean }
  | { type: 'grid'; visible: boolean };

/** A failure to draw at all, or a picture drawn with so many points. */
export type SceneAnswer = { type: 'failure'; message: string } | { type: 'drawn'; points: number };
