// The workspace's panes in a DOM: the point-cloud pane's measured rate reaches its footer as the viewer
// wrote it, one decimal included; an image pane's header names its profile by the fields it has.
import { act, cleanup, render, screen, within } from '@testing-library/react';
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

const simProfiles = bootstrapSim.profiles as unknown as StreamProfileSummary[];

function mount(
  profiles: { primary?: StreamProfileSummary; left?: StreamProfileSummary } = {
    primary: simProfiles.find((p) => p.streamId === 1 && p.pointCloudSupport.supported),
  },
  visible = { pointCloud: true, pseudoColor: false, left: false, right: false },
) {
  render(
    <I18nextProvider i18n={createTranslator()}>
      <Tooltip.Provider>
        <PreviewWorkspace
          profiles={profiles}
          visible={visible}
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

describe('an image pane header', () => {
  const left = simProfiles.find((p) => p.streamId === 2)!;
  it.each([
    ['the simulated camera: no format name', '', '640×480 @ 30'],
    ['a format name', 'MJPG', 'MJPG · 640×480 @ 30'],
    ['a blank format name', ' ', '640×480 @ 30'],
  ])('names a profile with %s by the fields that have a value', (_, nativeFormat, label) => {
    mount({ left: { ...left, nativeFormat } }, { pointCloud: false, pseudoColor: false, left: true, right: false });
    const header = screen.getByText('Left IR').parentElement!;
    expect(within(header).getByText(/@ 30$/).textContent).toBe(label);
  });
});
