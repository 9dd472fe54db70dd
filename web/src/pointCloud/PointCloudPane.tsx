// The point-cloud viewer with its settings beside it, for a place in the workspace that shows the viewer
// on its own. The settings live as long as the component and are never stored.
import { useCallback, useState } from 'react';
import { PointCloudSettingsPanel } from './PointCloudSettingsPanel';
import { PointCloudViewer } from './PointCloudViewer';
import { defaultPointCloudSettings, type PointCloudSettings } from './settings';

interface Props {
  sessionId: string | null;
  frameSetId: string | null;
  onError: (failure: unknown) => void;
}

export function usePointCloudSettings() {
  const [settings, setSettings] = useState<PointCloudSettings>(defaultPointCloudSettings);
  const change = useCallback(
    (patch: Partial<PointCloudSettings>) => setSettings((current) => ({ ...current, ...patch })),
    [],
  );
  return [settings, change] as const;
}

export function PointCloudPane({ sessionId, frameSetId, onError }: Props) {
  const [settings, change] = usePointCloudSettings();
  return (
    <div data-testid="point-cloud-pane" className="grid min-h-0 flex-1 grid-cols-[1fr_240px] gap-3">
      <div className="min-h-0 overflow-hidden rounded-xl border border-stone-200 dark:border-stone-800">
        <PointCloudViewer sessionId={sessionId} frameSetId={frameSetId} settings={settings} onError={onError} />
      </div>
      <div className="overflow-auto rounded-xl border border-stone-200 bg-white p-3 dark:border-stone-800 dark:bg-stone-900">
        <PointCloudSettingsPanel settings={settings} onChange={change} />
      </div>
    </div>
  );
}
