// A live session on the connected camera's preview profiles and the id of its newest frame set, for the
// point-cloud pane while the workspace has no live frame store of its own to hand it these.
import { useEffect, useState } from 'react';
import { desktopBoundary } from '../boundary/desktopBoundary';
import type { StreamProfileSummary } from '../boundary/schemas';

interface Profiles {
  primary: StreamProfileSummary;
  left: StreamProfileSummary;
  right: StreamProfileSummary;
}

export function useDepthSession(serial: string | null, profiles: Profiles | null, onError: (failure: unknown) => void) {
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [frameSetId, setFrameSetId] = useState<string | null>(null);
  const key =
    serial && profiles
      ? `${serial}:${profiles.primary.profileIndex}:${profiles.left.profileIndex}:${profiles.right.profileIndex}`
      : null;

  useEffect(() => {
    if (!serial || !profiles) return;
    let alive = true;
    let session: string | null = null;
    let after: string | null = null;
    let timer = 0;
    const poll = async () => {
      if (!alive || !session) return;
      try {
        const reply = await desktopBoundary.pollLiveFrameSet(session, after);
        if (!alive) return;
        if (reply) {
          after = reply.frameSetId;
          setFrameSetId(reply.frameSetId);
        }
      } catch (failure) {
        if (alive) onError(failure);
      }
      if (alive) timer = window.setTimeout(() => void poll(), 15);
    };
    desktopBoundary
      .startLiveSession({
        serial,
        primaryStreamId: profiles.primary.streamId,
        primaryProfileIndex: profiles.primary.profileIndex,
        leftProfileIndex: profiles.left.profileIndex,
        rightProfileIndex: profiles.right.profileIndex,
      })
      .then((id) => {
        session = id;
        if (!alive) {
          void desktopBoundary.stopLiveSession(id).catch(() => {});
          return;
        }
        setSessionId(id);
        void poll();
      })
      .catch((failure) => alive && onError(failure));
    return () => {
      alive = false;
      window.clearTimeout(timer);
      setSessionId(null);
      setFrameSetId(null);
      if (session) void desktopBoundary.stopLiveSession(session).catch(() => {});
    };
    // The key names everything the session depends on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  return { sessionId, frameSetId };
}
