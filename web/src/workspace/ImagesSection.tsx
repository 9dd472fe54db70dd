// The inspector's "Images" section: per view a tab with its profile select and visibility switch, and for
// depth the colouring settings (colour map, range, spatial filter, hole filling) stored as preferences.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { StreamProfileSummary } from '../boundary/schemas';
import type { Preferences } from '../preferences/preferences';
import type { PreferencesPatch } from '../shell/usePreferencesState';
import { colorMaps, type ColorMap } from '../live/palettes';
import { PointCloudInspectorSettings } from '../pointCloud/PointCloudPane';
import type { ViewId } from './useWorkspaceViews';
import { profileLabel } from './profileLabel';

/** A number input that keeps the typed text while focused and stores only valid values. */
export function NumberField({
  label,
  value,
  min,
  max,
  onValue,
  disabled,
  testId,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  onValue(value: number): void;
  disabled?: boolean;
  testId?: string;
}) {
  const [text, setText] = useState<string | null>(null);
  const valid = (raw: string) => {
    const parsed = Number(raw);
    return raw.trim() !== '' && Number.isInteger(parsed) && parsed >= min && parsed <= max ? parsed : null;
  };
  return (
    <label className="flex items-center justify-between gap-2 text-xs">
      <span>{label}</span>
      <input
        type="number"
        data-testid={testId}
        min={min}
        max={max}
        disabled={disabled}
        value={text ?? String(value)}
        onFocus={() => setText(String(value))}
        onChange={(event) => {
          setText(event.target.value);
          const parsed = valid(event.target.value);
          if (parsed !== null) onValue(parsed);
        }}
        onBlur={() => setText(null)}
        onKeyDown={(event) => {
          if (event.key === 'Enter') (event.target as HTMLInputElement).blur();
        }}
        className="w-24 rounded border border-stone-300 bg-white px-2 py-1 text-right font-mono disabled:opacity-60 dark:border-stone-700 dark:bg-stone-800"
      />
    </label>
  );
}

function Switch({
  label,
  checked,
  onChange,
  testId,
}: {
  label: string;
  checked: boolean;
  onChange(on: boolean): void;
  testId?: string;
}) {
  return (
    <label className="flex items-center justify-between gap-2 py-1 text-xs">
      <span>{label}</span>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        data-testid={testId}
        onClick={() => onChange(!checked)}
        className={`relative h-5 w-9 rounded-full transition-colors ${checked ? 'bg-teal-600' : 'bg-stone-300 dark:bg-stone-700'}`}
      >
        <span
          className={`absolute top-0.5 size-4 rounded-full bg-white transition-all ${checked ? 'left-4' : 'left-0.5'}`}
        />
      </button>
    </label>
  );
}

interface Props {
  deviceProfiles: StreamProfileSummary[];
  capabilitiesKnown: boolean;
  previewAvailable: boolean;
  hasDevice: boolean;
  effective: { primary?: StreamProfileSummary; left?: StreamProfileSummary; right?: StreamProfileSummary };
  onProfile(which: 'primary' | 'left' | 'right', index: number): void;
  listed: Record<ViewId, boolean>;
  visible: Record<ViewId, boolean>;
  onVisible(view: ViewId, on: boolean): void;
  preferences: Preferences;
  update(patch: PreferencesPatch): void;
  depthRange: [number, number] | null;
}

const tabs: { view: ViewId; label: string }[] = [
  { view: 'pseudoColor', label: 'inspector.imageTabPseudo' },
  { view: 'left', label: 'inspector.leftView' },
  { view: 'right', label: 'inspector.rightView' },
  { view: 'pointCloud', label: 'inspector.imageTabPointCloud' },
];

export function ImagesSection(props: Props) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<ViewId>('pseudoColor');
  const p = props.preferences;
  const labels: Record<ViewId, string> = {
    pseudoColor: t('workspace.pseudoColor'),
    left: t('workspace.left'),
    right: t('workspace.right'),
    pointCloud: t('pointCloud.title'),
  };
  const select = (which: 'primary' | 'left' | 'right', streams: number[], withStream: boolean) => {
    const options = props.deviceProfiles.filter(
      (profile) => streams.includes(profile.streamId) && profile.previewSupport.supported,
    );
    if (!props.capabilitiesKnown) return <p className="text-xs">{t('app.initializing')}</p>;
    if (!props.previewAvailable || options.length === 0)
      return <p className="text-xs">{t('inspector.previewUnavailable')}</p>;
    return (
      <select
        aria-label={labels[which === 'primary' ? 'pseudoColor' : which]}
        value={props.effective[which]?.profileIndex ?? ''}
        onChange={(event) => props.onProfile(which, Number(event.target.value))}
        className="w-full rounded border border-stone-300 bg-white px-2 py-1 text-xs dark:border-stone-700 dark:bg-stone-800"
      >
        {options.map((profile) => (
          <option key={profile.profileIndex} value={profile.profileIndex}>
            {profileLabel(profile, withStream)}
          </option>
        ))}
      </select>
    );
  };
  const visibility = (view: ViewId) => {
    if (!props.listed[view]) {
      const text = !props.capabilitiesKnown
        ? 'app.initializing'
        : props.hasDevice
          ? 'inspector.streamUnavailable'
          : 'inspector.visibleViewsUnavailable';
      return <p className="text-xs text-stone-500">{t(text)}</p>;
    }
    const label =
      view === 'pseudoColor'
        ? t('inspector.showPseudoColorImage')
        : view === 'pointCloud'
          ? t('inspector.showPointCloudImage')
          : t('inspector.toggleView', { name: labels[view] });
    return (
      <Switch
        label={label}
        checked={props.visible[view]}
        onChange={(on) => props.onVisible(view, on)}
        testId={`toggle-${view}`}
      />
    );
  };
  const autoRange = p.autoDepthRange;
  const shownMin = autoRange ? (props.depthRange?.[0] ?? p.previewMinDistanceMm) : p.previewMinDistanceMm;
  const shownMax = autoRange ? (props.depthRange?.[1] ?? p.previewMaxDistanceMm) : p.previewMaxDistanceMm;

  return (
    <div className="space-y-3" data-testid="images-section">
      <div role="tablist" className="grid grid-cols-4 gap-1 rounded-lg bg-stone-100 p-1 text-[11px] dark:bg-stone-800">
        {tabs.map(({ view, label }) => (
          <button
            key={view}
            type="button"
            role="tab"
            aria-selected={tab === view}
            onClick={() => setTab(view)}
            className={`flex items-center justify-center gap-1 rounded px-1 py-1 ${tab === view ? 'bg-white shadow-sm dark:bg-stone-700' : ''}`}
          >
            {t(label)}
            {props.listed[view] && (
              <span
                aria-label={t(props.visible[view] ? 'inspector.viewShown' : 'inspector.viewHidden')}
                role="img"
                className={`size-1.5 rounded-full ${props.visible[view] ? 'bg-teal-500' : 'bg-stone-400'}`}
              />
            )}
          </button>
        ))}
      </div>
      {tab === 'pseudoColor' && (
        <div className="space-y-2">
          {select('primary', [1, 4], true)}
          {visibility('pseudoColor')}
          {props.visible.pseudoColor &&
            props.listed.pseudoColor &&
            (props.effective.primary?.streamId === 1 ? (
              <div className="space-y-3">
                <fieldset className="space-y-1.5">
                  <legend className="text-xs font-medium">{t('inspector.rangeGroup')}</legend>
                  <label className="flex items-center justify-between text-xs">
                    <span>{t('inspector.colorMap')}</span>
                    <select
                      data-testid="color-map"
                      aria-label={t('inspector.colorMap')}
                      value={p.colorMap}
                      onChange={(event) => props.update({ colorMap: event.target.value as ColorMap })}
                      className="rounded border border-stone-300 bg-white px-2 py-1 dark:border-stone-700 dark:bg-stone-800"
                    >
                      {(Object.keys(colorMaps) as ColorMap[]).map((map) => (
                        <option key={map} value={map}>
                          {colorMaps[map].label}
                        </option>
                      ))}
                    </select>
                  </label>
                  <Switch
                    label={t('inspector.autoRange')}
                    checked={autoRange}
                    onChange={(on) => props.update({ autoDepthRange: on })}
                    testId="auto-range"
                  />
                  <p className="text-[11px] text-stone-500">{t('inspector.autoRangeHint')}</p>
                  <NumberField
                    label={t('inspector.previewMinimum')}
                    value={shownMin}
                    min={0}
                    max={10000}
                    disabled={autoRange}
                    onValue={(v) => props.update({ previewMinDistanceMm: v })}
                    testId="range-min"
                  />
                  <NumberField
                    label={t('inspector.previewMaximum')}
                    value={shownMax}
                    min={1}
                    max={10000}
                    disabled={autoRange}
                    onValue={(v) => props.update({ previewMaxDistanceMm: v })}
                    testId="range-max"
                  />
                </fieldset>
                <fieldset className="space-y-1.5">
                  <legend className="flex w-full items-center justify-between text-xs font-medium">
                    {t('inspector.spatial')}
                    <button
                      type="button"
                      disabled={!p.spatialFilter}
                      onClick={() => props.update({ spatialFilterDeltaMm: 80 })}
                      className="text-[11px] text-teal-700 disabled:opacity-40"
                    >
                      {t('actions.resetFilter', { name: t('inspector.spatial') })}
                    </button>
                  </legend>
                  <Switch
                    label={t('inspector.enable')}
                    checked={p.spatialFilter}
                    onChange={(on) => props.update({ spatialFilter: on })}
                    testId="spatial-filter"
                  />
                  {p.spatialFilter && (
                    <NumberField
                      label={t('inspector.previewSpatialDelta')}
                      value={p.spatialFilterDeltaMm}
                      min={0}
                      max={65535}
                      onValue={(v) => props.update({ spatialFilterDeltaMm: v })}
                    />
                  )}
                </fieldset>
                <fieldset className="space-y-1.5">
                  <legend className="flex w-full items-center justify-between text-xs font-medium">
                    {t('inspector.holeFilling')}
                    <button
                      type="button"
                      disabled={!p.holeFilling}
                      onClick={() => props.update({ holeFillingRadius: 8, holeFillingDeltaMm: 200 })}
                      className="text-[11px] text-teal-700 disabled:opacity-40"
                    >
                      {t('actions.resetFilter', { name: t('inspector.holeFilling') })}
                    </button>
                  </legend>
                  <Switch
                    label={t('inspector.enable')}
                    checked={p.holeFilling}
                    onChange={(on) => props.update({ holeFilling: on })}
                    testId="hole-filling"
                  />
                  {p.holeFilling && (
                    <>
                      <NumberField
                        label={t('inspector.previewHoleFillingRadius')}
                        value={p.holeFillingRadius}
                        min={0}
                        max={32}
                        onValue={(v) => props.update({ holeFillingRadius: v })}
                      />
                      <NumberField
                        label={t('inspector.previewHoleFillingDelta')}
                        value={p.holeFillingDeltaMm}
                        min={0}
                        max={65535}
                        onValue={(v) => props.update({ holeFillingDeltaMm: v })}
                      />
                      <p className="text-[11px] text-stone-500">{t('inspector.holeFillingHint')}</p>
                    </>
                  )}
                </fieldset>
              </div>
            ) : (
              <p className="text-xs text-stone-500">{t('inspector.depthOnlyUnavailable')}</p>
            ))}
          {props.deviceProfiles
            .filter((profile) => !profile.previewSupport.supported)
            .map((profile) => (
              <p key={profile.profileIndex} className="text-[11px] text-stone-500">
                {`${profile.stream} / ${profile.nativeFormat}: ${profile.previewSupport.reason ?? ''}`}
              </p>
            ))}
        </div>
      )}
      {tab === 'left' && (
        <div className="space-y-2">
          {select('left', [2], false)}
          {visibility('left')}
        </div>
      )}
      {tab === 'right' && (
        <div className="space-y-2">
          {select('right', [3], false)}
          {visibility('right')}
        </div>
      )}
      {tab === 'pointCloud' && (
        <div className="space-y-2">
          {visibility('pointCloud')}
          {props.visible.pointCloud && props.listed.pointCloud && <PointCloudInspectorSettings />}
        </div>
      )}
    </div>
  );
}
