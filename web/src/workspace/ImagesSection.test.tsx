// The "Images" section's tabs in both languages: the dot beside each listed view says whether it is shown
// in the language of the interface.
import { cleanup, render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, describe, expect, it } from 'vitest';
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
