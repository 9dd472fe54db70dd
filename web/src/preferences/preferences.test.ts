// Stored preferences: the current record, migration from every older version, and the field-by-field
// fallback that keeps one bad value from wiping the user's other choices.
import { describe, expect, it } from 'vitest';
import {
  defaultPreferences,
  loadPreferences,
  migratePreferences,
  preferencesStorageKey,
  savePreferences,
  updatePreferences,
  type Preferences,
} from './preferences';

const exposure = {
  aeEnabled: false,
  aeSetpoint: 120,
  shutterUs: 8000,
  againX100: 150,
  dgainX100: 200,
  ispgainX100: 100,
};

const v4: Preferences = {
  ...defaultPreferences(),
  locale: 'zh-CN',
  theme: 'dark',
  logsOpen: true,
  colorMap: 'magma',
  previewMinDistanceMm: 300,
  previewMaxDistanceMm: 2500,
  autoDepthRange: false,
  spatialFilter: true,
  holeFillingRadius: 12,
  stationConfigPath: '/etc/dravolune/station.toml',
  accuracyBaselineMm: 50.5,
  autoUploadCalibration: false,
  exposure,
};

function stored(value: unknown) {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  return { getItem: (key: string) => (key === preferencesStorageKey ? text : null) };
}

const without = (record: Record<string, unknown>, ...keys: string[]) =>
  Object.fromEntries(Object.entries(record).filter(([key]) => !keys.includes(key)));

describe('load', () => {
  it('without a stored item answers the defaults', () => {
    expect(loadPreferences({ getItem: () => null })).toEqual({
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
    });
  });

  it.each([
    ['text that is not JSON', '{locale:'],
    ['a JSON list', '[1,2]'],
    ['JSON null', 'null'],
  ])('%s answers the defaults', (_name, text) => {
    expect(loadPreferences(stored(text))).toEqual(defaultPreferences());
  });

  it('a storage that throws answers the defaults', () => {
    expect(
      loadPreferences({
        getItem: () => {
          throw new Error('denied');
        },
      }),
    ).toEqual(defaultPreferences());
  });

  it('a valid version-4 record comes back unchanged, extra fields dropped', () => {
    expect(loadPreferences(stored({ ...v4, futureField: 1 }))).toEqual(v4);
  });

  it('a version-4 record without exposure reads exposure null', () => {
    expect(migratePreferences(without(v4, 'exposure'))).toEqual({ ...v4, exposure: null });
  });
});

describe('field-by-field fallback', () => {
  it.each([
    ['previewMaxDistanceMm 0', { previewMaxDistanceMm: 0 }, { previewMaxDistanceMm: 5000 }],
    ['previewMaxDistanceMm 20000', { previewMaxDistanceMm: 20000 }, { previewMaxDistanceMm: 5000 }],
    ['a fractional distance', { previewMinDistanceMm: 250.5 }, { previewMinDistanceMm: 200 }],
    ['exposure with shutterUs 20', { exposure: { ...exposure, shutterUs: 20 } }, { exposure: null }],
    ['an unknown colour map', { colorMap: 'jet' }, { colorMap: 'turbo' }],
    ['a locale outside the list', { locale: 'fr' }, { locale: 'system' }],
    ['hole filling radius 33', { holeFillingRadius: 33 }, { holeFillingRadius: 8 }],
    ['a baseline above 10000', { accuracyBaselineMm: 10001 }, { accuracyBaselineMm: 0 }],
  ])('%s falls back alone; the other choices stay', (_name, bad, fallback) => {
    expect(migratePreferences({ ...v4, ...bad })).toEqual({ ...v4, ...fallback });
  });

  it('any stored capture transport reads as uvc', () => {
    expect(migratePreferences({ ...v4, captureTransport: 'ncm' }).captureTransport).toBe('uvc');
  });
});

describe('migration', () => {
  const v3 = { ...without(v4, 'autoUploadCalibration', 'exposure'), version: 3 };
  const v2 = {
    ...without(v3, 'autoDepthRange', 'stationConfigPath', 'accuracyBaselineMm'),
    version: 2,
    captureTransport: 'ncm',
    holeFillingDeltaMm: 90,
  };

  it('version 3 gains autoUploadCalibration true and exposure null', () => {
    expect(migratePreferences(v3)).toEqual({ ...v4, autoUploadCalibration: true, exposure: null });
  });

  it('version 2 resets hole filling, logsOpen and the fields it lacked', () => {
    expect(migratePreferences(v2)).toEqual({
      ...v4,
      logsOpen: false,
      autoDepthRange: true,
      holeFillingRadius: 8,
      holeFillingDeltaMm: 200,
      stationConfigPath: '',
      accuracyBaselineMm: 0,
      autoUploadCalibration: true,
      exposure: null,
      captureTransport: 'uvc',
    });
  });

  const v1 = {
    version: 1,
    locale: 'en',
    theme: 'light',
    inspectorOpen: false,
    logsOpen: true,
    colorMap: 'viridis',
    minDistanceMm: 300,
    maxDistanceMm: 2000,
    spatialFilter: true,
    holeFilling: true,
  };

  it.each([
    ['whole distances', 300, 2000, 300, 2000],
    ['fractional distances are rounded', 299.6, 1999.4, 300, 1999],
    ['distances out of range are clamped', -5, 25000, 0, 10000],
    ['a zero maximum is clamped to 1', 0, 0, 0, 1],
    ['non-numbers take the defaults', 'near', null, 200, 5000],
  ])('version 1 with %s', (_name, min, max, previewMin, previewMax) => {
    expect(migratePreferences({ ...v1, minDistanceMm: min, maxDistanceMm: max })).toEqual({
      ...defaultPreferences(),
      locale: 'en',
      theme: 'light',
      inspectorOpen: false,
      logsOpen: false,
      colorMap: 'viridis',
      spatialFilter: true,
      holeFilling: true,
      previewMinDistanceMm: previewMin,
      previewMaxDistanceMm: previewMax,
    });
  });

  it('a migrated record is saved as version 4 and reads back the same', () => {
    const items = new Map<string, string>();
    const storage = {
      getItem: (k: string) => items.get(k) ?? null,
      setItem: (k: string, v: string) => void items.set(k, v),
    };
    items.set(preferencesStorageKey, JSON.stringify(v2));
    const migrated = loadPreferences(storage);
    savePreferences(migrated, storage);
    expect(JSON.parse(items.get(preferencesStorageKey)!).version).toBe(4);
    expect(loadPreferences(storage)).toEqual(migrated);
  });
});

describe('update', () => {
  it('merges valid fields and refuses a value out of range without touching the others', () => {
    const next = updatePreferences(v4, { theme: 'light', previewMaxDistanceMm: 0 });
    expect(next).toEqual({ ...v4, theme: 'light' });
  });

  it('ignores fields it does not know', () => {
    expect(updatePreferences(v4, { bogus: true } as never)).toEqual(v4);
  });
});
