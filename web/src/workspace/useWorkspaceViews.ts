// Which views the workspace shows: visibility per view (all off at start, not stored), the focused view,
// and the layouts remembered per set of panes for the life of the main view.
import { useCallback, useRef, useState } from 'react';
import { retainLiveStreams } from '../live/liveFrameStore';
import type { Rect } from './layout';

export const viewIds = ['pointCloud', 'pseudoColor', 'left', 'right'] as const;
export type ViewId = (typeof viewIds)[number];

export function streamOfView(view: ViewId, primaryStreamId: number): number | null {
  if (view === 'pseudoColor') return primaryStreamId;
  if (view === 'left') return 2;
  if (view === 'right') return 3;
  return null;
}

export function useWorkspaceViews(primaryStreamId: number) {
  const [visible, setVisibleState] = useState<Record<ViewId, boolean>>({
    pointCloud: false,
    pseudoColor: false,
    left: false,
    right: false,
  });
  const [focused, setFocused] = useState<ViewId | null>(null);
  const layouts = useRef(new Map<string, Rect[]>());
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const primaryRef = useRef(primaryStreamId);
  primaryRef.current = primaryStreamId;

  const visibleStreams = useCallback(
    () =>
      viewIds
        .filter((view) => visibleRef.current[view])
        .map((view) => streamOfView(view, primaryRef.current))
        .filter((id): id is number => id !== null)
        .sort((a, b) => a - b),
    [],
  );

  const setVisible = useCallback((view: ViewId, on: boolean) => {
    const next = { ...visibleRef.current, [view]: on };
    visibleRef.current = next;
    setVisibleState(next);
    const shown = viewIds.filter((id) => next[id]);
    setFocused(shown.length === 1 && shown[0] === 'pointCloud' ? 'pointCloud' : null);
    retainLiveStreams(new Set(visibleStreamsOf(next, primaryRef.current)));
  }, []);

  return { visible, setVisible, focused, setFocused, layouts: layouts.current, visibleStreams };
}

function visibleStreamsOf(visible: Record<ViewId, boolean>, primary: number) {
  return viewIds
    .filter((view) => visible[view])
    .map((view) => streamOfView(view, primary))
    .filter((id): id is number => id !== null);
}
