// What the feed's tests build: its inputs (session 7, frame set 1, default settings, running) and the
// program's failure records.
import type { CommandError } from '../boundary/schemas';
import type { FeedInputs } from './feed';
import { defaultPointCloudSettings } from './settings';

export const feedInputs = (patch: Partial<FeedInputs> = {}): FeedInputs => ({
  sessionId: '7',
  frameSetId: '1',
  settings: defaultPointCloudSettings,
  paused: false,
  singleFrameCounter: 0,
  webglFailed: false,
  ...patch,
});

export const sessionFailure = (code: string, raw = code): CommandError => ({
  code,
  severity: 'error',
  subsystem: 'session',
  retryable: true,
  messageKey: 'errors.liveSessionFailed',
  actionKey: null,
  context: {},
  raw,
});
