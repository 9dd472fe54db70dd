// The "Images" section's tabs in both languages: the dot beside each listed view says whether it is shown
// in the language of the interface; the profile select names each profile by the fields it has.
import { cleanup, render, screen, within } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, describe, expect, it } from 'vitest';
import bootstrapSim from '../__fixtures__/bootstrap-sim.json';
import type { StreamProfileSummary } from '../boundary/schemas';
import { createTranslator } from '../i18n';
import { defaultPreferences } from '../preferences/preferences';
import { ImagesSection } from './ImagesSection';

afterEach(cleanup);

describe('the visibility dots of the view tabs', () => {
  it.each([
    ['en', 'Visible', 'Hidden'],
    ['zh-CN', '显示中', '已隐藏'],
  ])('are labelled in %s', (language, shown, hidden) => {
    const translator = createTranslator();
    void translator.changeLanguage(language);
    render(
      <I18nextProvider i18n={translator}>
        <ImagesSection
          deviceProfiles={[]}
          capabilitiesKnown
          previewAvailable
          hasDevice
          effective={{}}
          onProfile={() => {}}
          listed={{ pseudoColor: true, left: true, right: true, pointCloud: false }}
          visible={{ pseudoColor: true, left: false, right: true, pointCloud: false }}
          onVisible={() => {}}
          preferences={defaultPreferences()}
          update={() => {}}
          depthRange={null}
        />
      </I18nextProvider>,
    );
    const dots = screen.getAllByRole('img').map((dot) => dot.getAttribute('aria-label'));
    expect(dots).toEqual([shown, hidden, shown]);
  });
});

describe('the depth profile select', () => {
  const depth = (bootstrapSim.profiles as unknown as StreamProfileSummary[])[0];
  it.each([
    ['the simulated camera: no format name', {}, 'depth · 640×384 @ 15'],
    ['every field', { nativeFormat: 'Y16' }, 'depth · Y16 · 640×384 @ 15'],
    ['no stream name', { stream: '', nativeFormat: 'Y16' }, 'Y16 · 640×384 @ 15'],
    ['no name at all', { stream: '', nativeFormat: '' }, '640×384 @ 15'],
    ['a blank format name', { nativeFormat: '  ' }, 'depth · 640×384 @ 15'],
  ])('names a profile with %s by the fields that have a value', (_, fields, label) => {
    const profile = { ...depth, ...fields };
    render(
      <I18nextProvider i18n={createTranslator()}>
        <ImagesSection
          deviceProfiles={[profile]}
          capabilitiesKnown
          previewAvailable
          hasDevice
          effective={{ primary: profile }}
          onProfile={() => {}}
          listed={{ pseudoColor: true, left: true, right: true, pointCloud: true }}
          visible={{ pseudoColor: true, left: true, right: true, pointCloud: false }}
          onVisible={() => {}}
          preferences={defaultPreferences()}
          update={() => {}}
          depthRange={null}
        />
      </I18nextProvider>,
    );
    const select = screen.getByRole('combobox', { name: 'Pseudo Color' });
    expect(
      within(select)
        .getAllByRole('option')
        .map((option) => option.textContent),
    ).toEqual([label]);
  });
});
