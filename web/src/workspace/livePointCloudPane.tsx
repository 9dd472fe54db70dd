// Fills the workspace's point-cloud slot with the viewer, fed from the live session the workspace runs:
// its session id, and the newest complete frame set from the frame store.
import { PointCloudPane } from '../pointCloud/PointCloudPane';
import { useLiveFrames } from '../live/liveFrameStore';
import { registerPointCloudPane, type PointCloudPaneProps } from './paneSlots';

function LivePointCloudPane({ sessionId, onError, onFps }: PointCloudPaneProps) {
  const frameSetId = useLiveFrames((frames) => frames.frameSet?.frameSetId ?? null);
  return (
    <PointCloudPane
      sessionId={sessionId}
      frameSetId={frameSetId}
      onError={onError}
      onRate={(rate) => onFps(rate === null ? null : Number(rate))}
    />
  );
}

registerPointCloudPane(LivePointCloudPane);
