// The drawing worker: owns the renderer on the page's canvas (moved here as an OffscreenCanvas), so a
// software-rendered draw no longer holds up the page's main thread. Draws at most once per animation frame,
// and only after something changed.
import { PerspectiveCamera, type WebGLRenderer } from 'three';
import { SceneContent, createRenderer, type CameraState, type SceneAnswer, type SceneMessage } from './sceneContent';

let renderer: WebGLRenderer | null = null;
let content: SceneContent | null = null;
const camera = new PerspectiveCamera();
let frameRequested = false;
const post = (answer: SceneAnswer) => (self as unknown as Worker).postMessage(answer);

const nextFrame: (callback: () => void) => void =
  typeof self.requestAnimationFrame === 'function'
    ? (callback) => self.requestAnimationFrame(callback)
    : (callback) => setTimeout(callback, 16);

function requestDraw(): void {
  if (frameRequested || !renderer) return;
  frameRequested = true;
  nextFrame(() => {
    frameRequested = false;
    if (!renderer || !content) return;
    content.render(renderer, camera);
    // The page learns here what is on screen: its own bookkeeping of the cloud runs ahead of the drawing.
    post({ type: 'drawn', points: content.count });
  });
}

function applyCamera(state: CameraState): void {
  camera.position.set(...state.position);
  camera.quaternion.set(...state.quaternion);
  camera.up.set(...state.up);
  camera.near = state.near;
  camera.far = state.far;
  camera.aspect = state.aspect;
  camera.fov = state.fov;
  camera.updateProjectionMatrix();
}

self.onmessage = (event: MessageEvent<SceneMessage>) => {
  const message = event.data;
  if (message.type === 'init') {
    try {
      renderer = createRenderer(message.canvas, message.pixelRatio);
      content = new SceneContent(message.pointSize);
    } catch (failure) {
      renderer = null;
      post({ type: 'failure', message: failure instanceof Error ? failure.message : String(failure) });
    }
    return;
  }
  if (!renderer || !content) return;
  switch (message.type) {
    case 'size':
      renderer.setSize(message.width, message.height, false);
      break;
    case 'camera':
      applyCamera(message.camera);
      break;
    case 'cloud':
      content.update(message.positions, message.bounds);
      break;
    case 'clear':
      content.clear();
      break;
    case 'pointSize':
      content.setPointSize(message.size);
      break;
    case 'axes':
      content.setAxesVisible(message.visible);
      break;
    case 'grid':
      content.setGridVisible(message.visible);
      break;
  }
  requestDraw();
};
