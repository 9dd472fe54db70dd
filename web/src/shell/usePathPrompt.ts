// In a browser there is no native file dialog: the client asks the page for the path instead.
import { useEffect, useState } from 'react';
import { setPathPrompter } from '../boundary/desktopBoundary';
import type { PendingPrompt } from './PathPrompt';

export function usePathPrompt() {
  const [pending, setPending] = useState<PendingPrompt | null>(null);
  useEffect(() => {
    setPathPrompter((options) => new Promise((resolve) => setPending({ options, resolve })));
    return () => setPathPrompter(undefined);
  }, []);
  return { pending, done: () => setPending(null) };
}
