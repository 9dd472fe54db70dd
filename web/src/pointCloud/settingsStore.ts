// The viewer's settings, shared by the pane that draws and the inspector tab that edits them. They live as
// long as the page and are never stored.
import { useCallback, useSyncExternalStore } from 'react';
import { defaultPointCloudSettings, type PointCloudSettings } from './settings';

let current: PointCloudSettings = defaultPointCloudSettings;
const listeners = new Set<() => void>();

export function changePointCloudSettings(patch: Partial<PointCloudSettings>): void {
  current = { ...current, ...patch };
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function usePointCloudSettings() {
  const settings = useSyncExternalStore(subscribe, () => current);
  const change = useCallback((patch: Partial<PointCloudSettings>) => changePointCloudSettings(patch), []);
  return [settings, change] as const;
}
