// How a stream profile is named in the pane headers and the inspector's profile selects. A camera may leave
// its stream or format name empty (the simulated one leaves the format empty); a field without a value is
// left out instead of showing as an empty slot between two separators.
import type { StreamProfileSummary } from '../boundary/schemas';

type Named = Pick<StreamProfileSummary, 'stream' | 'nativeFormat' | 'width' | 'height' | 'fps'>;

/** "{stream} · {format} · {width}×{height} @ {fps}", the stream only when asked for, empty names left out. */
export function profileLabel(profile: Named, withStream = false): string {
  const names = [withStream ? profile.stream : '', profile.nativeFormat].filter((name) => name.trim() !== '');
  return [...names, `${profile.width}×${profile.height} @ ${profile.fps}`].join(' · ');
}
