// The point-cloud pane on the connected camera's own live session, shown in the workspace until the
// workspace hands the viewer a session and frame set from its live frame store.
import type { StreamProfileSummary } from '../boundary/schemas';
import { PointCloudPane } from './PointCloudPane';
import { useDepthSession } from './useDepthSession';

interface Props {
  serial: string;
  profiles: { primary: StreamProfileSummary; left: StreamProfileSummary; right: StreamProfileSummary } | null;
  onError: (failure: unknown) => void;
}

export function InterimPointCloudWorkspace({ serial, profiles, onError }: Props) {
  const depth =
    profiles && profiles.primary.streamId === 1 && profiles.primary.pointCloudSupport.supported ? profiles : null;
  const { sessionId, frameSetId } = useDepthSession(serial, depth, onError);
  return <PointCloudPane sessionId={sessionId} frameSetId={frameSetId} onError={onError} />;
}
