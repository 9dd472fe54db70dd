// The point-cloud viewer as the workspace's pane shows it, drawing with the settings that the inspector's
// point-cloud tab edits (PointCloudInspectorSettings).
import { PointCloudSettingsPanel } from './PointCloudSettingsPanel';
import { PointCloudViewer } from './PointCloudViewer';
import { usePointCloudSettings } from './settingsStore';

interface Props {
  sessionId: string | null;
  frameSetId: string | null;
  onError: (failure: unknown) => void;
  onRate?: (rate: string | null) => void;
  newestFrameSetId?: (sessionId: string) => string | null;
  subscribeFrames?: (listener: () => void) => () => void;
}

export function PointCloudPane({ sessionId, frameSetId, onError, onRate, newestFrameSetId, subscribeFrames }: Props) {
  const [settings] = usePointCloudSettings();
  return (
    <div data-testid="point-cloud-pane" className="h-full min-h-0 w-full overflow-hidden">
      <PointCloudViewer
        sessionId={sessionId}
        frameSetId={frameSetId}
        settings={settings}
        onError={onError}
        onRate={onRate}
        newestFrameSetId={newestFrameSetId}
        subscribeFrames={subscribeFrames}
      />
    </div>
  );
}

/** The settings in the inspector's point-cloud tab, while the point-cloud view is visible. */
export function PointCloudInspectorSettings() {
  const [settings, change] = usePointCloudSettings();
  return <PointCloudSettingsPanel settings={settings} onChange={change} />;
}
