// The workspace's pane footers in a DOM: the point-cloud pane's measured rate reaches its footer as the
// viewer wrote it, one decimal included.
import { act, cleanup, render, screen } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import * as Tooltip from '@radix-ui/react-tooltip';
import { afterEach, describe, expect, it, vi } from 'vitest';
import bootstrapSim from '../__fixtures__/bootstrap-sim.json';
import type { LiveSessionStatistics, StreamProfileSummary } from '../boundary/schemas';
import { createTranslator } from '../i18n';
import { PreviewWorkspace } from './PreviewWorkspace';
import './livePointCloudPane';

// The viewer itself needs WebGL; this stand-in only reports the rates a test hands it.
const rateSink: { current: ((rate: string | null) => void) | null } = { current: null };
vi.mock('../pointCloud/PointCloudPane', () => ({
  PointCloudPane: ({ onRate }: { onRate?: (rate: string | null) => void }) => {
    rateSink.current = onRate ?? null;
    return null;
  },
  PointCloudInspectorSettings: () => null,
}));

afterEach(cleanup);

const counters = [
  'emittedFrameSets',
  'rejectedMetadata',
  'rejectedRepeated',
  'rejectedDuplicate',
  'droppedOverflow',
  'droppedIncomplete',
  'consumerReplaced',
  'streamReplaced',
  'streamFrames',
  'streamGateHeld',
  'streamGateOverwritten',
  'streamPairs',
  'workerRounds',
  'workerFrames',
] as const;
const statistics = {
  sessionId: '7',
  ...Object.fromEntries(counters.map((key) => [key, '0'])),
  workerError: null,
} as LiveSessionStatistics;

function mount() {
  const profiles = bootstrapSim.profiles as unknown as StreamProfileSummary[];
  const primary = profiles.find((p) => p.streamId === 1 && p.pointCloudSupport.supported);
  render(
    <I18nextProvider i18n={createTranslator()}>
      <Tooltip.Provider>
        <PreviewWorkspace
          profiles={{ primary }}
          visible={{ pointCloud: true, pseudoColor: false, left: false, right: false }}
          focused={null}
          onFocus={() => {}}
          onClose={() => {}}
          layouts={new Map()}
          liveStatus="streaming"
          statistics={statistics}
          rates={{ ui: null, frameSet: null, perStream: new Map() }}
          sessionId="7"
          workerError={null}
          colorMap="turbo"
          baselineMm={50}
          onBaseline={() => {}}
          onError={() => {}}
          onNotice={() => {}}
        />
      </Tooltip.Provider>
    </I18nextProvider>,
  );
}

describe('point-cloud pane footer', () => {
  it.each([
    ['10.0', '10.0 fps'],
    ['9.5', '9.5 fps'],
    ['0.0', '0.0 fps'],
    [null, '— fps'],
  ])('shows the measured rate %s as %s', (rate, shown) => {
    mount();
    act(() => rateSink.current?.(rate));
    expect(screen.getByText(shown)).toBeTruthy();
  });
});
