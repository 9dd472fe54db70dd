// Last line of defence: a render failure anywhere in the main view replaces the page with a card that
// offers a reload, instead of leaving a blank window.
import { Component, type ReactNode } from 'react';
import { translator } from '../i18n';

interface State {
  failed: boolean;
}

export class TopLevelErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown): void {
    console.error('Corvel render failed', error);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    const t = translator.t.bind(translator);
    return (
      <div className="flex h-screen items-center justify-center bg-stone-100 p-6 dark:bg-stone-950">
        <div
          role="alert"
          className="w-full max-w-md rounded-2xl border border-stone-200 bg-white p-8 text-center shadow-lg dark:border-stone-800 dark:bg-stone-900"
        >
          <p className="font-mono text-xs tracking-widest text-red-600 dark:text-red-400">UI_RENDER_ERROR</p>
          <h1 className="mt-3 text-xl font-semibold text-stone-900 dark:text-stone-100">{t('errors.title')}</h1>
          <p className="mt-2 text-sm text-stone-600 dark:text-stone-400">{t('errors.body')}</p>
          <button
            type="button"
            className="mt-6 rounded-lg bg-teal-700 px-4 py-2 text-sm font-medium text-white hover:bg-teal-800"
            onClick={() => window.location.reload()}
          >
            {t('actions.retry')}
          </button>
        </div>
      </div>
    );
  }
}
