// The user's interface choices, one record in local storage under a fixed key with a schema version inside.
// Older records are brought to version 4 on load; every field is checked on its own, so one bad value
// falls back to its default without taking the user's other choices with it.
import { z } from 'zod';
import { ExposureSettingsSchema } from '../boundary/schemas';

export const preferencesStorageKey = 'velnor.stereo-depth-corvel.preferences.v1';

const whole = (min: number, max: number) => z.number().int().min(min).max(max);

export const preferenceFields = {
  locale: z.enum(['system', 'zh-CN', 'en']),
  theme: z.enum(['system', 'light', 'dark']),
  // Only USB capture exists; whatever was stored reads as "uvc".
  captureTransport: z.unknown().transform(() => 'uvc' as const),
  inspectorOpen: z.boolean(),
  logsOpen: z.boolean(),
  colorMap: z.enum(['turbo', 'viridis', 'magma']),
  previewMinDistanceMm: whole(0, 10000),
  previewMaxDistanceMm: whole(1, 10000),
  autoDepthRange: z.boolean(),
  spatialFilterDeltaMm: whole(0, 65535),
  spatialFilter: z.boolean(),
  holeFillingRadius: whole(0, 32),
  holeFillingDeltaMm: whole(0, 65535),
  holeFilling: z.boolean(),
  stationDisabledPoses: z.array(z.string()),
  stationConfigPath: z.string(),
  accuracyBaselineMm: z.number().finite().min(0).max(10000),
  autoUploadCalibration: z.boolean(),
  exposure: ExposureSettingsSchema.nullable(),
};

type Fields = typeof preferenceFields;
export type Preferences = { version: 4 } & { [K in keyof Fields]: z.output<Fields[K]> };
export type PreferenceField = keyof Fields;

export function defaultPreferences(): Preferences {
  return {
    version: 4,
    locale: 'system',
    theme: 'system',
    captureTransport: 'uvc',
    inspectorOpen: true,
    logsOpen: false,
    colorMap: 'turbo',
    previewMinDistanceMm: 200,
    previewMaxDistanceMm: 5000,
    autoDepthRange: true,
    spatialFilterDeltaMm: 80,
    spatialFilter: false,
    holeFillingRadius: 8,
    holeFillingDeltaMm: 200,
    holeFilling: false,
    stationDisabledPoses: [],
    stationConfigPath: '',
    accuracyBaselineMm: 0,
    autoUploadCalibration: true,
    exposure: null,
  };
}

const allFields = Object.keys(preferenceFields) as PreferenceField[];
const v3Fields = allFields.filter((f) => f !== 'autoUploadCalibration' && f !== 'exposure');
const v2Fields = v3Fields.filter(
  (f) => f !== 'autoDepthRange' && f !== 'stationConfigPath' && f !== 'accuracyBaselineMm',
);
const v1Fields: PreferenceField[] = [
  'locale',
  'theme',
  'inspectorOpen',
  'logsOpen',
  'colorMap',
  'spatialFilter',
  'holeFilling',
];

/** Copies each named field that passes its own check over the defaults; a failing field keeps its default. */
function overlay(base: Preferences, stored: Record<string, unknown>, fields: PreferenceField[]): Preferences {
  const result: Record<string, unknown> = { ...base };
  for (const field of fields) {
    if (!(field in stored)) continue;
    const parsed = preferenceFields[field].safeParse(stored[field]);
    if (parsed.success) result[field] = parsed.data;
  }
  return result as Preferences;
}

/** Version-1 distances were free numbers: round to whole millimetres and clamp into the current ranges. */
function migrateDistance(value: unknown, min: number, max: number, fallback: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, Math.round(value)));
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Brings any stored value to a version-4 record. */
export function migratePreferences(stored: unknown): Preferences {
  const defaults = defaultPreferences();
  if (!isRecord(stored)) return defaults;
  switch (stored.version) {
    case 3:
      return overlay(defaults, stored, v3Fields);
    case 2: {
      const migrated = overlay(defaults, stored, v2Fields);
      // Hole filling's meaning changed after version 2; its stored values are not carried over.
      return { ...migrated, logsOpen: false, holeFillingRadius: 8, holeFillingDeltaMm: 200 };
    }
    case 1: {
      const migrated = overlay(defaults, stored, v1Fields);
      return {
        ...migrated,
        logsOpen: false,
        previewMinDistanceMm: migrateDistance(stored.minDistanceMm, 0, 10000, defaults.previewMinDistanceMm),
        previewMaxDistanceMm: migrateDistance(stored.maxDistanceMm, 1, 10000, defaults.previewMaxDistanceMm),
      };
    }
    default:
      // Version 4, or a record of unknown version: keep whatever fields are valid today.
      return overlay(defaults, stored, allFields);
  }
}

export function loadPreferences(storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): Preferences {
  let text: string | null;
  try {
    text = storage?.getItem(preferencesStorageKey) ?? null;
  } catch {
    return defaultPreferences();
  }
  if (text === null) return defaultPreferences();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return defaultPreferences();
  }
  return migratePreferences(parsed);
}

export function savePreferences(
  preferences: Preferences,
  storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage,
): void {
  try {
    storage?.setItem(preferencesStorageKey, JSON.stringify(preferences));
  } catch {
    // Storage full or disabled: the choices still hold for this page's life.
  }
}

/** Merges a partial record; a value outside its field's range is refused and the stored value stays. */
export function updatePreferences(current: Preferences, patch: Partial<Omit<Preferences, 'version'>>): Preferences {
  return overlay(
    current,
    patch as Record<string, unknown>,
    Object.keys(patch).filter((f) => f in preferenceFields) as PreferenceField[],
  );
}
