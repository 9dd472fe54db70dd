// The page's one point-cloud view as panes open and close: one renderer (one WebGL context) and one worker
// for the page's life, the canvas moved into whichever pane opens and out of the page when it closes, the
// points' buffer reused, each new pane starting empty, and the view disposed only when the page ends.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { KeptPointCloudView, disposeAtPageEnd, type OpenView } from './keptView';
import { PointCloudScene, SceneWorkers, openPointCloudView, type PointCloudView } from './scene';
import { FakeWorker, fakeRenderers, manualFrames } from './sceneFixtures';

let page: HTMLDivElement;
let frames: ReturnType<typeof manualFrames>;

beforeEach(() => {
  page = document.createElement('div');
  document.body.appendChild(page);
  frames = manualFrames();
  vi.stubGlobal('requestAnimationFrame', frames.request);
  HTMLCanvasElement.prototype.transferControlToOffscreen = () => ({}) as OffscreenCanvas;
});

afterEach(() => {
  page.remove();
  vi.unstubAllGlobals();
});

/** A pane's container in the page. */
const pane = () => page.appendChild(document.createElement('div'));

/** A cloud of `count` points spread over a metre in front of the camera. */
const cloud = (count: number) =>
  Float32Array.from({ length: count * 3 }, (_, i) => (i % 3 === 2 ? 1 : 0) + (i % 7) / 7);

const noReplacement = () => {
  throw new Error('no view should be replaced here');
};

/** A kept view drawing on the page (no worker) with fake renderers; `opened` counts the views it made. */
function onPage() {
  const renderers = fakeRenderers();
  let opened = 0;
  const kept = new KeptPointCloudView((container, pointSize, replaced) => {
    opened += 1;
    return openPointCloudView(container, pointSize, replaced, new SceneWorkers(() => null), renderers.make);
  });
  return { kept, renderers, opened: () => opened };
}

/** A kept view drawing in fake workers, falling back to fake renderers on the page. */
function inWorker() {
  const started: FakeWorker[] = [];
  const workers = new SceneWorkers(() => {
    const worker = new FakeWorker();
    started.push(worker);
    return worker as unknown as Worker;
  });
  const renderers = fakeRenderers();
  const kept = new KeptPointCloudView((container, pointSize, replaced) =>
    openPointCloudView(container, pointSize, replaced, workers, renderers.make),
  );
  return { kept, started, renderers };
}

describe('the kept view drawing on the page', () => {
  it('keeps one renderer and one points buffer over 200 openings, the canvas in each open pane only', () => {
    const { kept, renderers, opened } = onPage();
    const views = new Set<PointCloudView>();
    for (let opening = 0; opening < 200; opening += 1) {
      const container = pane();
      const view = kept.attach(container, () => 3, noReplacement);
      views.add(view);
      expect(view.canvas.parentElement).toBe(container);
      expect(page.querySelectorAll('canvas')).toHaveLength(1);
      view.resize(120, 80);
      // The first cloud is the largest, so every later one fits the buffer it made.
      const points = 1200 - (opening % 3) * 100;
      view.update(cloud(points), undefined);
      frames.flush();
      expect(renderers.made[0].drawn.at(-1)?.count).toBe(points);
      kept.detach(container);
      expect(view.canvas.isConnected).toBe(false);
      container.remove();
    }
    expect(opened()).toBe(1);
    expect(views.size).toBe(1);
    expect(renderers.made).toHaveLength(1);
    const [renderer] = renderers.made;
    expect(new Set(renderer.drawn.map((drawn) => drawn.positions)).size).toBe(1);
    expect(renderer.disposed).toBe(0);

    kept.dispose();
    expect(renderer.disposed).toBe(1);
  });

  it('shows a new pane no cloud and the camera where it starts; the closed pane hears nothing and draws nothing', () => {
    const { kept, renderers } = onPage();
    const first = pane();
    const view = kept.attach(first, () => 3, noReplacement);
    view.resize(100, 100);
    view.update(cloud(500), undefined);
    expect(view.fit()).toBe(true);
    view.userMoved = true;
    const heard: number[] = [];
    view.onDrawn = (points) => heard.push(points);
    frames.flush();
    kept.detach(first);

    // A cloud still on its way to the closed pane.
    const drawnBefore = renderers.made[0].drawn.length;
    view.update(cloud(400), undefined);
    frames.flush();
    expect(heard).toEqual([]);
    expect(renderers.made[0].drawn).toHaveLength(drawnBefore);

    const second = pane();
    expect(kept.attach(second, () => 3, noReplacement)).toBe(view);
    expect(view.lastCount).toBe(0);
    expect(view.userMoved).toBe(false);
    expect(view.controls.target.toArray()).toEqual([0, 0, 1.5]);
    view.camera.position.toArray().forEach((value, i) => expect(value).toBeCloseTo([0, -1.2, -1.5][i], 9));
    frames.flush();
    expect(renderers.made[0].drawn.at(-1)?.count).toBe(0);
  });

  it('leaves the view with a pane that took it over when the pane it came from closes', () => {
    const { kept } = onPage();
    const [left, right] = [pane(), pane()];
    const view = kept.attach(left, () => 3, noReplacement);
    expect(kept.attach(right, () => 3, noReplacement)).toBe(view);
    expect(view.canvas.parentElement).toBe(right);
    kept.detach(left);
    expect(view.canvas.parentElement).toBe(right);
    kept.detach(right);
    expect(view.canvas.isConnected).toBe(false);
  });

  it('keeps nothing when the page cannot draw, and lets the next pane try again', () => {
    let tries = 0;
    const kept = new KeptPointCloudView((() => {
      tries += 1;
      throw new Error('THREE.WebGLRenderer: Error creating WebGL context.');
    }) as OpenView);
    for (let opening = 0; opening < 2; opening += 1) {
      const container = pane();
      expect(() => kept.attach(container, () => 3, noReplacement)).toThrow('Error creating WebGL context');
      kept.detach(container);
    }
    expect(tries).toBe(2);
  });
});

describe('the kept view drawing in a worker', () => {
  it('keeps one worker and its canvas over many openings, clearing the cloud for each new pane', () => {
    const { kept, started } = inWorker();
    let view: PointCloudView | null = null;
    for (let opening = 0; opening < 20; opening += 1) {
      const container = pane();
      view = kept.attach(container, () => 3, noReplacement);
      expect(view.canvas.parentElement).toBe(container);
      view.update(cloud(50), undefined);
      kept.detach(container);
      container.remove();
    }
    const [worker] = started;
    expect(started).toHaveLength(1);
    expect(worker.of('init')).toHaveLength(1);
    expect(worker.of('clear')).toHaveLength(19);
    expect(worker.terminated).toBe(false);
    kept.dispose();
    expect(worker.terminated).toBe(true);
    expect(view?.canvas.isConnected).toBe(false);
  });

  it.each([
    ['while its pane shows it', true],
    ['while no pane shows it', false],
  ])('a worker that cannot draw %s gives way for good to one view drawing on the page', (_, shown) => {
    const { kept, started, renderers } = inWorker();
    const replaced: (PointCloudView | null)[] = [];
    const first = pane();
    kept.attach(
      first,
      () => 4,
      (next) => replaced.push(next),
    );
    if (!shown) kept.detach(first);
    started[0].answer({ type: 'failure', message: 'no WebGL in workers' });

    expect(started[0].terminated).toBe(true);
    expect(renderers.made).toHaveLength(1);
    const fallback = renderers.made[0].domElement;
    expect(fallback.parentElement).toBe(shown ? first : null);
    expect(replaced.map((view) => view?.canvas)).toEqual(shown ? [fallback] : []);

    if (shown) kept.detach(first);
    for (let opening = 0; opening < 3; opening += 1) {
      const next = pane();
      const view = kept.attach(next, () => 4, noReplacement);
      expect(view).toBeInstanceOf(PointCloudScene);
      expect(view.canvas).toBe(fallback);
      expect(fallback.parentElement).toBe(next);
      kept.detach(next);
    }
    expect(started).toHaveLength(1);
    expect(renderers.made).toHaveLength(1);
  });
});

describe('the end of the page', () => {
  it.each([
    ['left for good', false, 1],
    ['kept in the back-forward cache', true, 0],
  ])('a page %s (persisted: %s) disposes the view %i times', (_, persisted, disposals) => {
    const { kept, renderers } = onPage();
    const target = new EventTarget();
    disposeAtPageEnd(kept, target);
    const container = pane();
    kept.attach(container, () => 3, noReplacement);
    kept.detach(container);
    target.dispatchEvent(Object.assign(new Event('pagehide'), { persisted }));
    expect(renderers.made[0].disposed).toBe(disposals);
  });
});
