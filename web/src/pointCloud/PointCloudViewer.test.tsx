// The viewer as panes mount and unmount it: each opening borrows the page's kept view and gives it back on
// closing, so the renderer (and its WebGL context) is made once, not once per opening.
import { cleanup, render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { createTranslator } from '../i18n';
import { KeptPointCloudView } from './keptView';
import { PointCloudViewer } from './PointCloudViewer';
import { SceneWorkers, openPointCloudView } from './scene';
import { fakeRenderers, manualFrames } from './sceneFixtures';
import { defaultPointCloudSettings } from './settings';

beforeEach(() => {
  vi.stubGlobal('requestAnimationFrame', manualFrames().request);
  vi.stubGlobal(
    'ResizeObserver',
    class {
      observe() {}
      disconnect() {}
    },
  );
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

it('opening and closing the pane again and again draws with one renderer, its canvas in the open pane', () => {
  const renderers = fakeRenderers();
  const kept = new KeptPointCloudView((container, pointSize, replaced) =>
    openPointCloudView(container, pointSize, replaced, new SceneWorkers(() => null), renderers.make),
  );
  const translator = createTranslator();
  for (let opening = 0; opening < 30; opening += 1) {
    const { unmount } = render(
      <I18nextProvider i18n={translator}>
        <PointCloudViewer
          sessionId={null}
          frameSetId={null}
          settings={defaultPointCloudSettings}
          onError={() => {}}
          keptView={kept}
        />
      </I18nextProvider>,
    );
    expect(screen.getByTestId('point-cloud-viewer').querySelector('canvas')).toBe(renderers.made[0].domElement);
    expect(screen.queryByText(/WebGL/)).toBeNull();
    unmount();
    expect(renderers.made[0].domElement.isConnected).toBe(false);
  }
  expect(renderers.made).toHaveLength(1);
  expect(renderers.made[0].disposed).toBe(0);
});
