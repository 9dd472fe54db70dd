// Entry of the recording preview page: the shared translator set to Simplified Chinese, then the page.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import '../styles.css';
import './mcap.css';
import { translator } from '../i18n';
import { McapPreviewPage } from './McapPreviewPage';

void translator.changeLanguage('zh-CN');
const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <I18nextProvider i18n={translator}>
        <McapPreviewPage />
      </I18nextProvider>
    </StrictMode>,
  );
}
