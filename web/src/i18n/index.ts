// The translator shared by every page: both tables, English as start and fallback, no escaping (React
// escapes when it renders), and a lookup that answers the key itself when neither table has a text.
import i18next, { type i18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { en } from './en';
import { zhCN } from './zh-CN';

export type Locale = 'en' | 'zh-CN';
export const resources = { en: { translation: en }, 'zh-CN': { translation: zhCN } } as const;

export function createTranslator(instance: i18n = i18next.createInstance()): i18n {
  void instance.use(initReactI18next).init({
    resources,
    lng: 'en',
    fallbackLng: 'en',
    supportedLngs: ['en', 'zh-CN'],
    interpolation: { escapeValue: false },
    returnNull: false,
    returnEmptyString: false,
    initAsync: false,
  });
  return instance;
}

export const translator = createTranslator(i18next);

/** The locale the interface shows for a stored language choice. */
export function resolveLocale(choice: string, browserLanguage: string | undefined): Locale {
  if (choice === 'en' || choice === 'zh-CN') return choice;
  return (browserLanguage ?? '').toLowerCase().startsWith('zh') ? 'zh-CN' : 'en';
}
