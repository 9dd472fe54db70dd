// The HTTP contract as the shim reads it: replies, error values, transport failures and URLs.
import { describe, expect, it, vi } from 'vitest';
import { Channel, HostTransportError, createHttpBridge, orxframeUrl, readReply } from './shim';

const response = (status: number, body: BodyInit | null, type?: string) =>
  new Response(body, { status, headers: type ? { 'content-type': type } : {} });

async function outcome(promise: Promise<unknown>) {
  try {
    return { value: await promise };
  } catch (error) {
    return { error };
  }
}

describe('readReply', () => {
  it.each([
    ['200 JSON', response(200, '{"a":1}', 'application/json'), { value: { a: 1 } }],
    ['200 JSON null', response(200, 'null', 'application/json'), { value: null }],
    ['200 empty', response(200, '', 'application/json'), { value: null }],
    ['400 JSON error value', response(400, '{"code":"X"}', 'application/json'), { error: { code: 'X' } }],
    ['400 plain text', response(400, 'Command foo not found', 'text/plain'), { error: 'Command foo not found' }],
    ['400 broken JSON stays text', response(400, '{oops', 'application/json'), { error: '{oops' }],
  ])('%s', async (_name, reply, expected) => {
    expect(await outcome(readReply(reply))).toEqual(expected);
  });

  it('200 octet-stream answers the bytes', async () => {
    const { value } = await outcome(readReply(response(200, new Uint8Array([1, 2, 250]), 'application/octet-stream')));
    expect([...new Uint8Array(value as ArrayBuffer)]).toEqual([1, 2, 250]);
  });

  it.each([401, 403, 404, 500])('HTTP %i is a transport error, not a command error value', async (status) => {
    const { error } = await outcome(readReply(response(status, 'nope', 'text/plain')));
    expect(error).toBeInstanceOf(HostTransportError);
    expect((error as HostTransportError).status).toBe(status);
  });
});

describe('createHttpBridge', () => {
  it('posts the JSON arguments to /ipc/<command>, encoding framework names as one segment', async () => {
    const fetchImpl = vi.fn(async (_url: string, _init?: RequestInit) => response(200, 'null', 'application/json'));
    const bridge = createHttpBridge('http://127.0.0.1:47218', fetchImpl as unknown as typeof fetch);
    await bridge.invoke('plugin:window|minimize', { label: 'main' });
    await bridge.invoke('upload_firmware_usb', { onProgress: Object.assign(new Channel(), { id: 'c1' }) });
    expect(fetchImpl.mock.calls[0][0]).toBe('http://127.0.0.1:47218/ipc/plugin%3Awindow%7Cminimize');
    const init = fetchImpl.mock.calls[0][1] as RequestInit;
    expect(init.method).toBe('POST');
    expect(init.body).toBe('{"label":"main"}');
    expect(JSON.parse((fetchImpl.mock.calls[1][1] as RequestInit).body as string)).toEqual({
      onProgress: '__channel__c1',
    });
  });

  it('a refused connection becomes a transport error', async () => {
    const bridge = createHttpBridge('http://127.0.0.1:1', (async () => {
      throw new TypeError('Failed to fetch');
    }) as unknown as typeof fetch);
    await expect(bridge.invoke('get_diagnostics')).rejects.toThrow('host unreachable: Failed to fetch');
  });
});

describe('orxframeUrl', () => {
  it.each([
    ['live/7/1', { t: '42' }, 'http://127.0.0.1:47218/orxframe/live/7/1?t=42'],
    ['/live//7/', undefined, 'http://127.0.0.1:47218/orxframe/live/7'],
    ['depth/a b#c', { q: 'x&y' }, 'http://127.0.0.1:47218/orxframe/depth/a%20b%23c?q=x%26y'],
  ])('%s', (path, query, url) => {
    expect(orxframeUrl('http://127.0.0.1:47218', path, query)).toBe(url);
  });
});
