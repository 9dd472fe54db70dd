// Translation tables: both languages carry the same keys, every key the interface and the program use
// has a text, and lookups fall back as users expect.
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import i18next from 'i18next';
import { describe, expect, it } from 'vitest';
import { en } from './en';
import { zhCN } from './zh-CN';
import { createTranslator, resolveLocale } from '.';

function flatten(table: object, prefix = ''): string[] {
  return Object.entries(table).flatMap(([key, value]) =>
    typeof value === 'string' ? [`${prefix}${key}`] : flatten(value as object, `${prefix}${key}.`),
  );
}

const baseKey = (key: string) => key.replace(/_(one|other)$/, '');
const enKeys = flatten(en);
const zhKeys = flatten(zhCN);
const hasText = (keys: string[], key: string) => keys.includes(key) || keys.includes(`${key}_other`);

function sourceFiles(dir: string, extensions: RegExp): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (name === 'node_modules' || name.startsWith('.')) return [];
    if (statSync(path).isDirectory()) return sourceFiles(path, extensions);
    return extensions.test(name) ? [path] : [];
  });
}

const repo = resolve(__dirname, '../../..');

/** Translation keys the C++ program puts into error records and diagnostic entries. */
function backendKeys(): string[] {
  const files = ['src', 'device_library', 'calib'].flatMap((dir) => sourceFiles(join(repo, dir), /\.(cpp|cc|h|hpp)$/));
  const keys = new Set<string>();
  for (const file of files) {
    for (const match of readFileSync(file, 'utf8').matchAll(
      /"((?:errors|logs|actions|diagnostics)\.[A-Za-z][A-Za-z0-9.]*)"/g,
    )) {
      keys.add(match[1]);
    }
  }
  return [...keys];
}

/** Keys the front end looks up by literal. */
function frontEndKeys(): string[] {
  const files = sourceFiles(resolve(__dirname, '..'), /\.tsx?$/).filter(
    (f) => !f.endsWith('.test.ts') && !f.endsWith('.test.tsx'),
  );
  const keys = new Set<string>();
  for (const file of files) {
    for (const match of readFileSync(file, 'utf8').matchAll(/\bt\(\s*'([A-Za-z]+\.[A-Za-z0-9.]+)'/g))
      keys.add(match[1]);
  }
  return [...keys];
}

// Keys the program's records name in their messageKey, summaryKey and actionKey fields.
const knownBackendKeys = [
  'errors.deviceEnumerationFailed',
  'errors.streamFailed',
  'errors.liveSessionFailed',
  'errors.controlUnavailable',
  'errors.controlApplyFailed',
  'errors.controlReadFailed',
  'errors.exposureReadFailed',
  'errors.exposureApplyFailed',
  'errors.pointCloudUnavailable',
  'errors.pointCloudFailed',
  'errors.pointCloudExportFailed',
  'errors.recordingFailed',
  'errors.snapshotFailed',
  'errors.diagnosticsFailed',
  'errors.stationCommandFailed',
  'logs.sdkReady',
  'logs.controlInterfaceMissing',
  'logs.deviceChanged',
  'logs.deviceChangeMonitorUnavailable',
  'logs.recordingStopped',
  'logs.stationSourceUnavailable',
  'actions.retry',
  'actions.refresh',
];

describe('tables', () => {
  it('Chinese has every English key; plurals only as _other', () => {
    const enBase = new Set(enKeys.map(baseKey));
    const zhBase = new Set(zhKeys.map(baseKey));
    expect([...enBase].filter((k) => !zhBase.has(k))).toEqual([]);
    expect([...zhBase].filter((k) => !enBase.has(k))).toEqual([]);
    expect(zhKeys.filter((k) => k.endsWith('_one'))).toEqual([]);
  });

  it('placeholders match between the languages', () => {
    const lookup = (table: object, key: string) =>
      key.split('.').reduce<unknown>((node, part) => (node as Record<string, unknown>)[part], table) as string;
    const names = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
    const mismatched = zhKeys.filter((key) => names(lookup(zhCN, key)).join() !== names(lookup(en, key)).join());
    expect(mismatched).toEqual([]);
  });

  it('no text is empty', () => {
    const lookup = (table: object, key: string) =>
      key.split('.').reduce<unknown>((node, part) => (node as Record<string, unknown>)[part], table);
    expect([...enKeys.filter((k) => !lookup(en, k)), ...zhKeys.filter((k) => !lookup(zhCN, k))]).toEqual([]);
  });

  it('every key the program sends has a text in both languages', () => {
    const missing = [...new Set([...knownBackendKeys, ...backendKeys()])].filter(
      (key) => !hasText(enKeys, key) || !hasText(zhKeys, key),
    );
    expect(missing).toEqual([]);
  });

  it('every key the interface looks up has a text', () => {
    expect(frontEndKeys().filter((key) => !hasText(enKeys, key))).toEqual([]);
  });
});

describe('lookups', () => {
  const t = createTranslator();

  it.each([
    ['en', 1, '1 event'],
    ['en', 2, '2 events'],
    ['zh-CN', 1, '1 条事件'],
    ['zh-CN', 2, '2 条事件'],
  ])('%s eventCount %i', async (language, count, text) => {
    await t.changeLanguage(language);
    expect(t.t('logs.eventCount', { count })).toBe(text);
  });

  it.each([
    ['exposure.platformUnsupported', 'USB exposure control is not available on Windows yet.'],
    ['exposure.rejected', 'The device rejected this exposure setting. Adjust it and retry.'],
    ['errors.diagnosticsFailed', 'Diagnostics could not be updated or exported'],
  ])('%s in English', async (key, text) => {
    await t.changeLanguage('en');
    expect(t.t(key)).toBe(text);
  });

  it('a key that has no Chinese text shows the English text', async () => {
    const partial = i18next.createInstance();
    await partial.init({
      resources: { en: { translation: { a: { b: 'English only' } } }, 'zh-CN': { translation: {} } },
      lng: 'zh-CN',
      fallbackLng: 'en',
    });
    expect(partial.t('a.b')).toBe('English only');
  });

  it('a key in neither table shows the key itself', async () => {
    await t.changeLanguage('zh-CN');
    expect(t.t('logs.somethingNew')).toBe('logs.somethingNew');
  });

  it('inserted values are not HTML-escaped by the translator', async () => {
    await t.changeLanguage('en');
    expect(t.t('actions.resetFilter', { name: '<b>&' })).toBe('Reset <b>&');
  });
});

describe('resolveLocale', () => {
  it.each([
    ['en', 'zh-CN', 'en'],
    ['zh-CN', 'en-US', 'zh-CN'],
    ['system', 'zh-TW', 'zh-CN'],
    ['system', 'ZH', 'zh-CN'],
    ['system', 'de-DE', 'en'],
    ['system', undefined, 'en'],
  ])('choice %s with browser %s resolves to %s', (choice, browser, locale) => {
    expect(resolveLocale(choice, browser)).toBe(locale);
  });
});
