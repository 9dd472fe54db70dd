// The preferences record as main-view state: every change merges into the record and the whole record is
// stored again (also once after the first render, so a migrated record is written as the current version).
import { useCallback, useEffect, useState } from 'react';
import { savePreferences, updatePreferences, type Preferences } from '../preferences/preferences';

export type PreferencesPatch = Partial<Omit<Preferences, 'version'>>;

export function usePreferencesState(initial: Preferences) {
  const [preferences, setPreferences] = useState(initial);
  useEffect(() => {
    savePreferences(preferences);
  }, [preferences]);
  const update = useCallback((patch: PreferencesPatch) => {
    setPreferences((current) => updatePreferences(current, patch));
  }, []);
  return { preferences, update };
}
