// The page's one point-cloud view, kept from the first pane that shows a cloud until the page ends. Each
// pane that opens gets the same view, its canvas moved into the pane; a pane that closes only takes the
// canvas out of the page. Without a GPU the browser draws WebGL in software, and WebKitGTK's web process
// (Mesa's software rasteriser) has been seen to crash with the point cloud shown: whatever the trigger, the
// page then makes one renderer, context and set of buffers however often the pane opens and closes, instead
// of one at every opening dropped at every closing.
import { openPointCloudView, type PointCloudView } from './scene';

/** Hands over the view that replaced the one a pane holds (a worker that could not draw), or its failure. */
export type Replaced = (view: PointCloudView | null, failure?: string) => void;

/** Makes a view in `container`; throws when the page cannot draw. */
export type OpenView = (container: HTMLElement, pointSize: () => number, replaced: Replaced) => PointCloudView;

interface Holder {
  container: HTMLElement;
  pointSize: () => number;
  replaced: Replaced;
}

export class KeptPointCloudView {
  private view: PointCloudView | null = null;
  private holder: Holder | null = null;
  /** The point size of the last pane; read when the view is made again after a worker failed. */
  private pointSize: () => number = () => 1;

  constructor(private readonly open: OpenView = openPointCloudView) {}

  /**
   * The view, shown in `container` and as new: no cloud, the camera where it starts. The first call makes it;
   * a later one moves it here from wherever it was, so only one pane shows it at a time. Throws, and keeps
   * nothing, when the page cannot draw; the next pane tries again.
   */
  attach(container: HTMLElement, pointSize: () => number, replaced: Replaced): PointCloudView {
    if (this.holder && this.holder.container !== container) this.view?.detach();
    this.holder = { container, pointSize, replaced };
    this.pointSize = pointSize;
    if (!this.view) {
      try {
        this.view = this.open(
          container,
          () => this.pointSize(),
          (next, failure) => this.replace(next, failure),
        );
      } catch (failure) {
        this.holder = null;
        throw failure;
      }
      return this.view;
    }
    this.view.restart();
    this.view.attachTo(container);
    return this.view;
  }

  /** The pane in `container` closes: the canvas leaves the page, the view stays. Another pane's is left alone. */
  detach(container: HTMLElement): void {
    if (this.holder?.container !== container) return;
    this.holder = null;
    this.view?.detach();
  }

  /** The page ends: the view, its renderer and its worker go. */
  dispose(): void {
    this.holder = null;
    this.view?.dispose();
    this.view = null;
  }

  private replace(next: PointCloudView | null, failure?: string): void {
    this.view = next;
    this.holder?.replaced(next, failure);
  }
}

/** Disposes `kept` when the page is left for good (not when it is kept in the back-forward cache). */
export function disposeAtPageEnd(kept: KeptPointCloudView, page: EventTarget): KeptPointCloudView {
  page.addEventListener('pagehide', (event) => {
    if (!(event as PageTransitionEvent).persisted) kept.dispose();
  });
  return kept;
}

export const pagePointCloudView = disposeAtPageEnd(new KeptPointCloudView(), window);
