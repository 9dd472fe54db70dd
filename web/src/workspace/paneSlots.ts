// Pane kinds that other parts of the interface fill in: the point-cloud viewer registers its component here
// (registerPointCloudPane), and the workspace shows it in the point-cloud pane when one is registered.
import type { ComponentType } from 'react';
import type { StreamProfileSummary } from '../boundary/schemas';

export interface PointCloudPaneProps {
  sessionId: string | null;
  profile: StreamProfileSummary;
  onError(failure: unknown): void;
  /** The rate the viewer measures, as its text with one decimal ("10.0"), shown in the footer as "{} fps". */
  onFps(fps: string | null): void;
}

let pointCloudPane: ComponentType<PointCloudPaneProps> | null = null;

export function registerPointCloudPane(component: ComponentType<PointCloudPaneProps> | null): void {
  pointCloudPane = component;
}

export function getPointCloudPane(): ComponentType<PointCloudPaneProps> | null {
  return pointCloudPane;
}
