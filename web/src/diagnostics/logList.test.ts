// The joined log list: one line per entry, never a repeat and never a lost entry, also when the backend's
// ring is full and its ids shift between reads.
import { describe, expect, it } from 'vitest';
import type { DiagnosticEntry } from '../boundary/schemas';
import { DesktopBoundaryError } from '../boundary/errors';
import { appendLocal, buildLogList, errorEntry, failureEntry, filterLog, logTone, noticeEntry } from './logList';

const entry = (
  id: string,
  severity: DiagnosticEntry['severity'] = 'info',
  code = 'DEVICE_CONNECTION_CHANGED',
): DiagnosticEntry => ({
  id,
  timestamp: 'unix-ms:1',
  severity,
  subsystem: 'device',
  code,
  summaryKey: 'logs.deviceChanged',
  raw: id,
});

/** The ring as the backend lists it: ids are timestamp, index and code. */
function ringRead(pushed: Array<{ ms: number; code: string; raw: string }>): DiagnosticEntry[] {
  return pushed.slice(-256).map((item, index) => ({
    ...entry(`unix-ms:${item.ms}:${index}:${item.code}`, 'info', item.code),
    timestamp: `unix-ms:${item.ms}`,
    raw: item.raw,
  }));
}

describe('buildLogList', () => {
  it('keeps the order bootstrap, ring, local and drops later repeats of an id', () => {
    const list = buildLogList([entry('a'), entry('b')], [entry('b'), entry('c')], [entry('a'), entry('d')]);
    expect(list.map((e) => e.id)).toEqual(['a', 'b', 'c', 'd']);
  });

  it('a full ring of identical events shows every one of them, and after a shift the newest 256', () => {
    const pushed = Array.from({ length: 300 }, (_, i) => ({
      ms: 1000,
      code: 'DEVICE_CONNECTION_CHANGED',
      raw: `event ${i}`,
    }));
    const first = buildLogList([], ringRead(pushed.slice(0, 256)), []);
    expect(first).toHaveLength(256);
    const later = buildLogList([], ringRead(pushed), []);
    expect(later).toHaveLength(256);
    expect(later[0].raw).toBe('event 44');
    expect(new Set(later.map((e) => e.raw)).size).toBe(256);
  });
});

describe('local entries', () => {
  const failure = (code: string) =>
    new DesktopBoundaryError({
      code,
      severity: 'error',
      subsystem: 'diagnostics',
      retryable: true,
      messageKey: 'errors.diagnosticsFailed',
      actionKey: null,
      context: {},
      raw: code,
    });

  it('two failures of one code in the same millisecond stay two entries', () => {
    const now = new Date(1765650000000);
    const a = errorEntry(failure('DIAGNOSTICS_READ_FAILED'), now);
    const b = errorEntry(failure('DIAGNOSTICS_READ_FAILED'), now);
    expect(buildLogList([], [], [a, b])).toHaveLength(2);
    expect(a).toMatchObject({
      severity: 'error',
      subsystem: 'diagnostics',
      code: 'DIAGNOSTICS_READ_FAILED',
      summaryKey: 'errors.diagnosticsFailed',
    });
  });

  it('two notices with the same text in the same millisecond stay two entries', () => {
    const now = new Date(1765650000000);
    expect(buildLogList([], [], [noticeEntry('fill good', now), noticeEntry('fill good', now)])).toHaveLength(2);
  });

  it('only the newest 128 remain; the 129th drops the oldest', () => {
    let notices: DiagnosticEntry[] = [];
    for (let i = 0; i < 129; i += 1) notices = appendLocal(notices, entry(`n${i}`));
    expect(notices).toHaveLength(128);
    expect(notices[0].id).toBe('n1');
    expect(notices[127].id).toBe('n128');
  });
});

describe('tone and filter', () => {
  it.each([
    [['info', 'info'], 'info'],
    [['info', 'warning'], 'warning'],
    [['warning', 'error', 'info'], 'error'],
    [[], 'info'],
  ] as const)('%j gives tone %s', (severities, tone) => {
    expect(logTone(severities.map((s, i) => entry(String(i), s)))).toBe(tone);
  });

  it('filters by severity; "all" shows everything', () => {
    const list = [entry('1', 'info'), entry('2', 'error'), entry('3', 'warning')];
    expect(filterLog(list, 'all')).toHaveLength(3);
    expect(filterLog(list, 'error').map((e) => e.id)).toEqual(['2']);
  });
});

describe('failureEntry', () => {
  const record = (code: string) => ({
    code,
    severity: 'error',
    subsystem: 'session',
    retryable: true,
    messageKey: 'errors.liveSessionFailed',
    actionKey: 'actions.retry',
    context: {},
    raw: 'replaced by a newer frame set',
  });

  it.each([
    ['a replaced frame set is not logged', record('LIVE_FRAME_SET_REPLACED'), null],
    [
      'a CommandError keeps its code and key',
      record('LIVE_SESSION_POLL_FAILED'),
      { code: 'LIVE_SESSION_POLL_FAILED', summaryKey: 'errors.liveSessionFailed', subsystem: 'session' },
    ],
    [
      'a plain text becomes the protocol fallback',
      'Command get_diagnostics not found',
      {
        code: 'PROTOCOL_INVALID_RESPONSE',
        summaryKey: 'errors.protocolInvalidResponse',
        subsystem: 'protocol',
        raw: 'Command get_diagnostics not found',
      },
    ],
    ['an Error keeps its message as raw', new Error('boom'), { code: 'PROTOCOL_INVALID_RESPONSE', raw: 'boom' }],
  ])('%s', (_name, failure, expected) => {
    const entry = failureEntry(failure);
    if (expected === null) expect(entry).toBeNull();
    else expect(entry).toMatchObject({ severity: 'error', ...expected });
  });
});

describe('missing commands', () => {
  it('a command the program lacks is logged once, other failures every time', () => {
    const reported = new Set<string>();
    const now = new Date(1);
    const entries = [
      'Command get_diagnostics not found',
      'Command get_diagnostics not found',
      'Command refresh_devices not found',
      'device busy',
      'device busy',
    ].map((text) => failureEntry(text, now, reported));
    expect(entries.map((entry) => entry?.raw ?? null)).toEqual([
      'Command get_diagnostics not found',
      null,
      'Command refresh_devices not found',
      'device busy',
      'device busy',
    ]);
  });
});
