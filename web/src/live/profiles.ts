// Which stream profiles a live view uses: the remembered choice when it still fits, else the first fit.
import type { StreamProfileSummary } from '../boundary/schemas';

export interface ProfileChoice {
  primary: number | null;
  left: number | null;
  right: number | null;
}

export interface EffectiveProfiles {
  primary?: StreamProfileSummary;
  left?: StreamProfileSummary;
  right?: StreamProfileSummary;
}

export function effectiveProfiles(
  profiles: readonly StreamProfileSummary[],
  remembered: ProfileChoice,
): EffectiveProfiles {
  const previewable = (streamId: number) =>
    profiles.filter((p) => p.streamId === streamId && p.previewSupport.supported);
  const pick = (candidates: StreamProfileSummary[], index: number | null) =>
    candidates.find((p) => p.profileIndex === index) ?? candidates[0];
  const primaries = [...previewable(1), ...previewable(4)];
  const primary =
    primaries.find((p) => p.profileIndex === remembered.primary) ?? previewable(1)[0] ?? previewable(4)[0];
  return { primary, left: pick(previewable(2), remembered.left), right: pick(previewable(3), remembered.right) };
}
