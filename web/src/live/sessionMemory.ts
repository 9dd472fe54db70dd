// The live session this page runs, kept in the page's session storage: a page loaded again in the same window
// or tab (after its web process died, or a reload) finds it there and takes the running session back instead
// of showing a camera that is not connected while the program still streams for it. Session storage belongs
// to one window or tab, so a second client on the same address never takes up another's session.
import { z } from 'zod';
import type { StartLiveSessionRequest } from '../boundary/commandTable';
import { viewIds, type ViewId } from '../workspace/useWorkspaceViews';

export const sessionMemoryKey = 'velnor.stereo-depth-corvel.live-session';
export const viewsMemoryKey = 'velnor.stereo-depth-corvel.live-views';

const index = z.number().int().min(0);
const RememberedSchema = z.object({
  sessionId: z.string().regex(/^[1-9][0-9]{0,19}$/),
  request: z.object({
    serial: z.string().min(1).max(256),
    primaryStreamId: z.union([z.literal(1), z.literal(4)]),
    primaryProfileIndex: index,
    leftProfileIndex: index,
    rightProfileIndex: index,
  }),
});
export type RememberedSession = { sessionId: string; request: StartLiveSessionRequest };

function storage(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null; // storage switched off: the page simply does not take a session back
  }
}

function read<T>(key: string, schema: z.ZodType<T>): T | null {
  try {
    const text = storage()?.getItem(key);
    if (!text) return null;
    const parsed = schema.safeParse(JSON.parse(text));
    return parsed.success ? parsed.data : null;
  } catch {
    return null;
  }
}

function write(key: string, value: unknown) {
  try {
    storage()?.setItem(key, JSON.stringify(value));
  } catch {
    // A full or refused storage only costs the take-back after a reload.
  }
}

export function rememberSession(session: RememberedSession): void {
  write(sessionMemoryKey, session);
}

/** Forgets the remembered session; with an id, only when it is still that one (a newer start may have replaced it). */
export function forgetSession(sessionId?: string): void {
  const current = rememberedSession();
  if (sessionId !== undefined && current?.sessionId !== sessionId) return;
  try {
    storage()?.removeItem(sessionMemoryKey);
  } catch {
    // nothing to forget
  }
}

export function rememberedSession(): RememberedSession | null {
  return read(sessionMemoryKey, RememberedSchema);
}

const ViewsSchema = z.object(
  Object.fromEntries(viewIds.map((id) => [id, z.boolean()])) as Record<ViewId, z.ZodBoolean>,
);

export function rememberViews(visible: Record<ViewId, boolean>): void {
  write(viewsMemoryKey, visible);
}

export function rememberedViews(): Record<ViewId, boolean> | null {
  return read(viewsMemoryKey, ViewsSchema);
}

/** Whether a remembered session streams what `request` asks for, so taking it up shows what a new start would. */
export function sameRequest(a: StartLiveSessionRequest, b: StartLiveSessionRequest): boolean {
  return (
    a.serial === b.serial &&
    a.primaryStreamId === b.primaryStreamId &&
    a.primaryProfileIndex === b.primaryProfileIndex &&
    a.leftProfileIndex === b.leftProfileIndex &&
    a.rightProfileIndex === b.rightProfileIndex
  );
}
