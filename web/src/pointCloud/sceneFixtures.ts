// Stand-ins for what jsdom lacks, for the view's tests: a drawing worker that records what it is sent, and
// the page's WebGL renderer (jsdom has no WebGL) that records what it draws, each made through a factory
// that counts them.
import { Points, type BufferAttribute, type Object3D, type WebGLRenderer } from 'three';
import type { SceneAnswer, SceneMessage } from './sceneContent';

export class FakeWorker {
  posted: { message: SceneMessage; transfer: Transferable[] }[] = [];
  terminated = false;
  onmessage: ((event: MessageEvent<SceneAnswer>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  postMessage(message: SceneMessage, transfer: Transferable[] = []) {
    this.posted.push({ message, transfer });
  }
  terminate() {
    this.terminated = true;
  }
  of<T extends SceneMessage['type']>(type: T) {
    return this.posted.map((p) => p.message).filter((m): m is Extract<SceneMessage, { type: T }> => m.type === type);
  }
  answer(data: SceneAnswer) {
    this.onmessage?.({ data } as MessageEvent<SceneAnswer>);
  }
}

/** What one picture drawn by a fake renderer showed: its points' buffer and how many of them. */
export interface Drawn {
  positions: BufferAttribute;
  count: number;
}

export class FakeRenderer {
  readonly domElement = document.createElement('canvas');
  readonly drawn: Drawn[] = [];
  disposed = 0;
  setSize(width: number, height: number) {
    this.domElement.width = width;
    this.domElement.height = height;
  }
  render(scene: Object3D) {
    const points = scene.children.find((child): child is Points => child instanceof Points);
    if (!points) throw new Error('a scene without points');
    this.drawn.push({
      positions: points.geometry.getAttribute('position') as BufferAttribute,
      count: points.geometry.drawRange.count,
    });
  }
  dispose() {
    this.disposed += 1;
  }
}

/** A factory of fake renderers, with every one it made. */
export function fakeRenderers() {
  const made: FakeRenderer[] = [];
  const make = () => {
    const renderer = new FakeRenderer();
    made.push(renderer);
    return renderer as unknown as WebGLRenderer;
  };
  return { made, make };
}

/** Animation frames run when the test says so: `flush` runs those asked for so far. */
export function manualFrames() {
  let queue: FrameRequestCallback[] = [];
  const request = (callback: FrameRequestCallback) => queue.push(callback);
  const flush = () => {
    const due = queue;
    queue = [];
    for (const callback of due) callback(0);
  };
  return { request, flush };
}
