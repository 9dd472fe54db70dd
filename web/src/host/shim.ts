// The only way the front end reaches the program: commands over POST /ipc/<command>, progress channels as
// server-sent events on /channel/<id>, and URLs of the `orxframe` scheme, all on the page's own loopback origin.
// The per-launch token travels in the HttpOnly cookie the program sets when the window opens /?token=...

/** What the command client needs of the host; present on the global object only when a host serves the page. */
export interface HostBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  orxframeUrl(path: string, query?: Record<string, string | number>): string;
  channelUrl(id: string): string;
  /** Fetches a URL of the frame scheme with the page's credentials; the global fetch when absent. */
  fetch?(url: string, init?: RequestInit): Promise<Response>;
  /** The program's origin when the bridge speaks HTTP to it, so that a worker can open its own bridge. */
  origin?: string;
}

declare global {
  var __ORX_BRIDGE__: HostBridge | undefined;
}

/** Error for transport failures that carry no error value of the command (refused token, lost server, ...). */
export class HostTransportError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'HostTransportError';
    this.status = status;
  }
}

function commandPath(command: string): string {
  // Framework commands contain ':' and '|'; encode so every name stays one path segment.
  return `/ipc/${encodeURIComponent(command)}`;
}

/** Reads a reply as the contract defines it: JSON, raw bytes, or on 400 the command's error value. */
export async function readReply(response: Response): Promise<unknown> {
  const type = (response.headers.get('content-type') ?? '').toLowerCase();
  if (response.ok) {
    if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
    const text = await response.text();
    return text.length === 0 ? null : JSON.parse(text);
  }
  if (response.status === 400) {
    const text = await response.text();
    if (type.startsWith('application/json')) {
      let value: unknown;
      try {
        value = JSON.parse(text);
      } catch {
        throw text;
      }
      throw value;
    }
    throw text;
  }
  const detail = await response.text().catch(() => '');
  throw new HostTransportError(
    `host answered HTTP ${response.status}${detail ? `: ${detail.slice(0, 200)}` : ''}`,
    response.status,
  );
}

export function createHttpBridge(origin: string, fetchImpl: typeof fetch = fetch.bind(globalThis)): HostBridge {
  return {
    origin,
    async invoke(command, args = {}) {
      let response: Response;
      try {
        response = await fetchImpl(`${origin}${commandPath(command)}`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify(args),
          credentials: 'same-origin',
          cache: 'no-store',
        });
      } catch (error) {
        throw new HostTransportError(`host unreachable: ${error instanceof Error ? error.message : String(error)}`, 0);
      }
      return readReply(response);
    },
    orxframeUrl(path, query) {
      return orxframeUrl(origin, path, query);
    },
    channelUrl(id) {
      return `${origin}/channel/${encodeURIComponent(id)}`;
    },
    fetch(url, init) {
      return fetchImpl(url, init);
    },
  };
}

/** URL of the frame scheme: each path segment is encoded, the query is kept in the given order. */
export function orxframeUrl(origin: string, path: string, query?: Record<string, string | number>): string {
  const segments = path
    .split('/')
    .filter((segment) => segment.length > 0)
    .map((segment) => encodeURIComponent(segment));
  const search = query ? new URLSearchParams(Object.entries(query).map(([k, v]) => [k, String(v)])).toString() : '';
  return `${origin}/orxframe/${segments.join('/')}${search ? `?${search}` : ''}`;
}

export function hostBridge(): HostBridge | undefined {
  return globalThis.__ORX_BRIDGE__;
}

/** Calls a command through the installed bridge; rejects when no host serves the page. */
export function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const bridge = hostBridge();
  if (!bridge) return Promise.reject(new Error('the desktop runtime is not available'));
  return bridge.invoke(command, args);
}

let channelCounter = 0;

/**
 * A progress channel: messages arrive in order as server-sent events. The id is made here and named in a
 * command's arguments as "__channel__<id>" (its JSON form), so the channel is listening before the command runs.
 */
export class Channel<T = unknown> {
  readonly id: string;
  onmessage: (message: T) => void;
  private source: EventSource | undefined;

  constructor(onmessage: (message: T) => void = () => {}) {
    const random = globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(16).slice(2)}`;
    channelCounter += 1;
    this.id = `${random}-${channelCounter}`;
    this.onmessage = onmessage;
    const bridge = hostBridge();
    if (bridge && typeof EventSource !== 'undefined') {
      this.source = new EventSource(bridge.channelUrl(this.id), { withCredentials: true });
      this.source.onmessage = (event) => {
        let message: unknown;
        try {
          message = JSON.parse(event.data);
        } catch {
          return;
        }
        this.onmessage(message as T);
      };
      this.source.addEventListener('end', () => this.close());
    }
  }

  close(): void {
    this.source?.close();
    this.source = undefined;
  }

  toJSON(): string {
    return `__channel__${this.id}`;
  }
}

/** Framework commands the window's capability grants (window control and the native dialogs). */
export const frameworkCommands = {
  minimize: 'plugin:window|minimize',
  toggleMaximize: 'plugin:window|toggle_maximize',
  close: 'plugin:window|close',
  startDragging: 'plugin:window|start_dragging',
  saveDialog: 'plugin:dialog|save',
  openDialog: 'plugin:dialog|open',
} as const;

export const windowControl = {
  minimize: () => invoke(frameworkCommands.minimize, { label: 'main' }),
  toggleMaximize: () => invoke(frameworkCommands.toggleMaximize, { label: 'main' }),
  close: () => invoke(frameworkCommands.close, { label: 'main' }),
  startDragging: () => invoke(frameworkCommands.startDragging, { label: 'main' }),
};

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  title?: string;
  /** Only for the page's own path prompt: an open dialog rather than a save dialog. */
  mode?: 'open';
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The native save dialog; answers the chosen path, or null when the user cancels. */
export async function nativeSaveDialog(options: SaveDialogOptions): Promise<string | null> {
  const reply = await invoke(frameworkCommands.saveDialog, { options });
  if (reply === null || reply === undefined) return null;
  if (typeof reply !== 'string') throw new Error('save dialog answered something other than a path');
  return reply;
}

/** The native open dialog for one file; answers the chosen path, or null when the user cancels. */
export async function nativeOpenDialog(options: SaveDialogOptions): Promise<string | null> {
  const { mode: _mode, ...rest } = options;
  const reply = await invoke(frameworkCommands.openDialog, {
    options: { ...rest, multiple: false, directory: false },
  });
  if (reply === null || reply === undefined) return null;
  if (typeof reply !== 'string') throw new Error('open dialog answered something other than a path');
  return reply;
}

/**
 * Installs the HTTP bridge when the page is served by the program. The token only lives in the cookie: it is
 * removed from the address bar so that it is not shown, bookmarked or copied with the URL.
 */
export function installHostBridge(location: Location = window.location): void {
  globalThis.__ORX_BRIDGE__ = createHttpBridge(location.origin);
  const url = new URL(location.href);
  if (url.searchParams.has('token')) {
    url.searchParams.delete('token');
    window.history.replaceState(window.history.state, '', `${url.pathname}${url.search}${url.hash}`);
  }
}
