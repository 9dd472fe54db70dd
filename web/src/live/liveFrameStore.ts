// `liveFrameStore`: what the live loops last received, for the panes, the capture controls and the
// point-cloud viewer. Every change replaces the whole state object and then tells every subscriber, so a
// subscriber never sees half an update.
import { useSyncExternalStore } from 'react';
import type { RgbaPicture } from '../boundary/depthRgba';
import type { LiveFrameSetReply } from '../boundary/schemas';
import { compareIds } from './frameSetIds';

export type LiveMember = LiveFrameSetReply['members'][number];

export interface StreamEntry {
  member: LiveMember;
  frameSetId: string;
  /** Depth rendered to RGBA by the backend, written into the pane's own buffer when it paints. */
  rgba?: RgbaPicture;
  /** With the token, names the frame in the frame scheme. */
  sessionId?: string;
  token?: string;
}

export interface LiveFrames {
  frameSet: LiveFrameSetReply | null;
  streams: ReadonlyMap<number, StreamEntry>;
  bytes: ReadonlyMap<number, Uint8Array>;
}

export interface PublishedFrame extends StreamEntry {
  streamId: number;
  bytes: Uint8Array;
}

const empty: LiveFrames = { frameSet: null, streams: new Map(), bytes: new Map() };
let state: LiveFrames = empty;
const listeners = new Set<() => void>();

function replace(next: LiveFrames) {
  state = next;
  for (const listener of [...listeners]) listener();
}

export function publishStreamFrames(entries: readonly PublishedFrame[]): void {
  if (entries.length === 0) return;
  const streams = new Map(state.streams);
  const bytes = new Map(state.bytes);
  for (const { streamId, bytes: frameBytes, ...entry } of entries) {
    streams.set(streamId, {
      member: entry.member,
      frameSetId: entry.frameSetId,
      rgba: entry.rgba,
      sessionId: entry.sessionId,
      token: entry.token,
    });
    bytes.set(streamId, frameBytes);
  }
  replace({ ...state, streams, bytes });
}

export function publishFrameSet(frameSet: LiveFrameSetReply, byStream: ReadonlyMap<number, Uint8Array> = new Map()) {
  const bytes = new Map(state.bytes);
  for (const [streamId, frameBytes] of byStream) {
    const current = state.streams.get(streamId);
    if (!current || compareIds(current.frameSetId, frameSet.frameSetId) <= 0) bytes.set(streamId, frameBytes);
  }
  replace({ ...state, frameSet, bytes });
}

export function clearLiveFrames(): void {
  if (state.frameSet === null && state.streams.size === 0 && state.bytes.size === 0) return;
  replace(empty);
}

export function retainLiveStreams(keep: ReadonlySet<number>): void {
  const streams = new Map([...state.streams].filter(([id]) => keep.has(id)));
  const bytes = new Map([...state.bytes].filter(([id]) => keep.has(id)));
  if (streams.size === state.streams.size && bytes.size === state.bytes.size) return;
  replace({ ...state, streams, bytes });
}

export function getLiveFrames(): LiveFrames {
  return state;
}

export function subscribeLiveFrames(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** A view of the store for a component: redrawn when the selected value changes (by identity). */
export function useLiveFrames<T>(select: (frames: LiveFrames) => T): T {
  return useSyncExternalStore(
    subscribeLiveFrames,
    () => select(state),
    () => select(state),
  );
}

export const views = {
  anythingLive: (f: LiveFrames) => f.frameSet !== null || f.streams.size > 0,
  stream: (id: number) => (f: LiveFrames) => f.streams.get(id),
  bytes: (id: number) => (f: LiveFrames) => f.bytes.get(id),
  sessionId: (f: LiveFrames) => f.frameSet?.sessionId,
  /** The frame set's member for a stream that has no stream entry yet. */
  frameSetMember: (id: number) => (f: LiveFrames) =>
    f.streams.has(id) ? undefined : f.frameSet?.members.find((m) => m.streamId === id),
  frameSet: (f: LiveFrames) => f.frameSet,
};
