// Theme and language of the document: the stored choice, or the system's while the choice is "system".
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { resolveLocale } from '../i18n';
import type { Preferences } from '../preferences/preferences';

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
}

/** The resolved theme; puts the "dark" class and the colour scheme on the root element. */
export function useTheme(choice: Preferences['theme']): 'light' | 'dark' {
  const [systemDark, setSystemDark] = useState(systemPrefersDark);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia('(prefers-color-scheme: dark)');
    const onChange = () => setSystemDark(query.matches);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);
  const resolved = choice === 'system' ? (systemDark ? 'dark' : 'light') : choice;
  useEffect(() => {
    const root = document.documentElement;
    root.classList.toggle('dark', resolved === 'dark');
    root.style.colorScheme = resolved;
  }, [resolved]);
  return resolved;
}

/** The translator starts in English; after the first render it follows the stored choice. */
export function useLocale(choice: Preferences['locale']): void {
  const { i18n } = useTranslation();
  const locale = resolveLocale(choice, navigator.language);
  useEffect(() => {
    if (i18n.language !== locale) void i18n.changeLanguage(locale);
    document.documentElement.lang = locale;
  }, [locale, i18n]);
}
