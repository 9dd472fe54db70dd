// The live session this page runs, kept in the page's session storage: a page loaded again in the same window
// or tab (after its web process died, or a reload) finds it there and takes the running session back instead
// of showing a camera that is not connected while the program still streams for it. Session ids count from 1
// in every launch of the program, so the memory also names the launch (the program's `orx_launch` cookie):
// a tab that outlived a restart never takes the new launch's session of the same id, which is another
// client's. A copy of the tab (which copies its session storage) is kept off by the session's claim
// (sessionClaim.ts).
import { z } from 'zod';
import type { StartLiveSessionRequest } from '../boundary/commandTable';
import { viewIds, type ViewId } from '../workspace/useWorkspaceViews';

export const sessionMemoryKey = 'velnor.stereo-depth-corvel.live-session';
export const viewsMemoryKey = 'velnor.stereo-depth-corvel.live-views';

const index = z.number().int().min(0);
const launchCookie = 'orx_launch';
const launchId = z.string().regex(/^[0-9a-f]{16,128}$/);

const RememberedSchema = z.object({
  launch: launchId,
  sessionId: z.string().regex(/^[1-9][0-9]{0,19}$/),
  request: z.object({
    serial: z.string().min(1).max(256),
    primaryStreamId: z.union([z.literal(1), z.literal(4)]),
    primaryProfileIndex: index,
    leftProfileIndex: index,
    rightProfileIndex: index,
  }),
});
export type RememberedSession = { launch: string; sessionId: string; request: StartLiveSessionRequest };

/** The launch of the program this page talks to, as the program set it with the token; null without one. */
export function currentLaunch(): string | null {
  let cookies: string;
  try {
    cookies = document.cookie;
  } catch {
    return null;
  }
  for (const item of cookies.split(';')) {
    const eq = item.indexOf('=');
    if (eq < 0 || item.slice(0, eq).trim() !== launchCookie) continue;
    const value = item.slice(eq + 1).trim();
    return launchId.safeParse(value).success ? value : null;
  }
  return null;
}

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

/** Remembers a session this page started, with the launch it belongs to; without a launch it cannot be told apart. */
export function rememberSession(session: Omit<RememberedSession, 'launch'>): void {
  const launch = currentLaunch();
  if (launch === null) return forgetSession();
  write(sessionMemoryKey, { launch, ...session });
}

/** Forgets the remembered session; with an id, only when it is still that one (a newer start may have replaced it). */
export function forgetSession(sessionId?: string): void {
  if (sessionId !== undefined && read(sessionMemoryKey, RememberedSchema)?.sessionId !== sessionId) return;
  try {
    storage()?.removeItem(sessionMemoryKey);
  } catch {
    // nothing to forget
  }
}

/** The remembered session when it belongs to the launch this page talks to; null for another launch's. */
export function rememberedSession(): RememberedSession | null {
  const remembered = read(sessionMemoryKey, RememberedSchema);
  const launch = currentLaunch();
  return remembered && launch !== null && remembered.launch === launch ? remembered : null;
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
