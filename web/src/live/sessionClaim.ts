// Which page of this browser shows a live session. A page claims the session it shows: it holds a Web Lock
// named after the launch and the session for as long as it shows it, and the browser lets go of the lock when
// the page goes away (closed, reloaded, navigated, its web process dead). So a page loaded again in the same
// tab gets the claim as soon as its predecessor is gone, while a copy of the tab (the browser's Duplicate, or
// a window opened from the page: both copy the session storage, and with it the remembered session) finds the
// claim held by the page that still shows the session and leaves that session alone. No timing decides it:
// the bounded wait below only ends a claim that a living page holds.

/** How long a page loaded again waits for its predecessor's claim to go before it leaves the session alone. */
export const takeBackWaitMs = 3000;

const lockPrefix = 'velnor.stereo-depth-corvel.live-session';

interface Claim {
  granted: Promise<boolean>;
  release(): void;
}

const claims = new Map<string, Claim>();

function lockManager(): LockManager | undefined {
  // Absent outside a secure context (the program's loopback origin is one) and in engines without Web Locks.
  return typeof navigator === 'undefined' ? undefined : navigator.locks;
}

/**
 * Claims `sessionId` of `launch` for this page; answers whether this page now holds it. Waits at most
 * `waitMs` for another page's claim to go. Without Web Locks no page can be told from another and the claim
 * is granted, as it was before pages claimed their sessions.
 */
export function claimSession(launch: string, sessionId: string, waitMs = Number.POSITIVE_INFINITY): Promise<boolean> {
  const existing = claims.get(sessionId);
  if (existing) return existing.granted;
  const locks = lockManager();
  if (!locks) return Promise.resolve(true);

  const abort = new AbortController();
  const timer = Number.isFinite(waitMs) ? setTimeout(() => abort.abort(), waitMs) : undefined;
  let released = false;
  let letGo = () => {};
  const claim: Claim = {
    granted: new Promise<boolean>((resolve) => {
      locks
        .request(`${lockPrefix}:${launch}:${sessionId}`, { signal: abort.signal }, () => {
          clearTimeout(timer);
          resolve(!released);
          // Held until released here, or until the page goes away.
          return released ? undefined : new Promise<void>((done) => (letGo = done));
        })
        .catch(() => {
          // The wait ended (another page shows the session) or the claim was released before it was granted.
          clearTimeout(timer);
          if (claims.get(sessionId) === claim) claims.delete(sessionId);
          resolve(false);
        });
    }),
    release() {
      released = true;
      abort.abort();
      letGo();
      if (claims.get(sessionId) === claim) claims.delete(sessionId);
    },
  };
  claims.set(sessionId, claim);
  return claim.granted;
}

/** Lets other pages claim `sessionId`: this page no longer shows it. */
export function releaseSession(sessionId: string): void {
  claims.get(sessionId)?.release();
}
