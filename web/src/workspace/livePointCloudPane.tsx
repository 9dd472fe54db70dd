// Fills the workspace's point-cloud slot with the viewer, fed from the live session the workspace runs:
// its session id, and the newest complete frame set from the frame store.
import { PointCloudPane } from '../pointCloud/PointCloudPane';
import { getLiveFrames, subscribeLiveFrames, useLiveFrames } from '../live/liveFrameStore';
import { registerPointCloudPane, type PointCloudPaneProps } from './paneSlots';

function LivePointCloudPane({ sessionId, onError, onFps }: PointCloudPaneProps) {
  const frameSetId = useLiveFrames((frames) => frames.frameSet?.frameSetId ?? null);
  return (
    <PointCloudPane
      sessionId={sessionId}
      frameSetId={frameSetId}
      onError={onError}
      onRate={onFps}
      newestFrameSetId={newestFrameSetId}
      subscribeFrames={subscribeLiveFrames}
    />
  );
}

/** The store's frame set as it is now, when it belongs to the session. */
function newestFrameSetId(sessionId: string): string | null {
  const frameSet = getLiveFrames().frameSet;
  return frameSet && frameSet.sessionId === sessionId ? frameSet.frameSetId : null;
}

registerPointCloudPane(LivePointCloudPane);
