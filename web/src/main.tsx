// Entry of the main page: read the preferences before the first render, connect to the program that serves
// the page (unless this is the development server without a program), and mount the main view.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import * as Tooltip from '@radix-ui/react-tooltip';
import './styles.css';
import { translator } from './i18n';
import { installHostBridge } from './host/shim';
import { loadPreferences } from './preferences/preferences';
import { TopLevelErrorBoundary } from './shell/ErrorBoundary';
import { MainView } from './shell/MainView';
import { I18nextProvider } from 'react-i18next';

declare const __ORX_DEV_HOST__: boolean;

if (import.meta.env.PROD || __ORX_DEV_HOST__) installHostBridge();

const preferences = loadPreferences();
const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <I18nextProvider i18n={translator}>
        <Tooltip.Provider delayDuration={400}>
          <TopLevelErrorBoundary>
            <MainView initialPreferences={preferences} />
          </TopLevelErrorBoundary>
        </Tooltip.Provider>
      </I18nextProvider>
    </StrictMode>,
  );
}
