// The point-cloud tab of the inspector: decimation, clip range, point size, axes, grid and frame-rate cap.
// Clip entries are rounded and clamped as typed; both fields are marked while the range is invalid.
import { useTranslation } from 'react-i18next';
import {
  clipRangeValid,
  decimations,
  fpsCaps,
  toClipMm,
  toDecimation,
  toFpsCap,
  toPointSize,
  type PointCloudSettings,
} from './settings';

interface Props {
  settings: PointCloudSettings;
  onChange: (patch: Partial<PointCloudSettings>) => void;
}

const field = 'w-full rounded-md border bg-white px-2 py-1 text-sm dark:bg-stone-900';

export function PointCloudSettingsPanel({ settings, onChange }: Props) {
  const { t } = useTranslation();
  const valid = clipRangeValid(settings);
  const clipClass = `${field} ${valid ? 'border-stone-300 dark:border-stone-700' : 'border-red-500 text-red-700 dark:text-red-400'}`;
  return (
    <div data-testid="point-cloud-settings" className="flex flex-col gap-4 text-sm">
      <fieldset className="flex flex-col gap-2">
        <legend className="mb-1 text-xs font-semibold uppercase tracking-wide text-stone-500">
          {t('pointCloud.settings')}
        </legend>
        <label className="flex flex-col gap-1">
          <span>{t('pointCloud.decimation')}</span>
          <select
            data-testid="point-cloud-decimation"
            className={`${field} border-stone-300 dark:border-stone-700`}
            value={settings.decimation}
            onChange={(event) => onChange({ decimation: toDecimation(event.target.value) })}
          >
            {decimations.map((value) => (
              <option key={value} value={value}>
                {value}
              </option>
            ))}
          </select>
        </label>
        <div className="grid grid-cols-2 gap-2">
          <label className="flex flex-col gap-1">
            <span>{t('pointCloud.clipMinimum')}</span>
            <input
              data-testid="point-cloud-clip-minimum"
              type="number"
              min={0}
              max={65535}
              aria-invalid={!valid}
              className={clipClass}
              value={settings.minimumDepthMm}
              onChange={(event) => onChange({ minimumDepthMm: toClipMm(event.target.value) })}
            />
          </label>
          <label className="flex flex-col gap-1">
            <span>{t('pointCloud.clipMaximum')}</span>
            <input
              data-testid="point-cloud-clip-maximum"
              type="number"
              min={0}
              max={65535}
              aria-invalid={!valid}
              className={clipClass}
              value={settings.maximumDepthMm}
              onChange={(event) => onChange({ maximumDepthMm: toClipMm(event.target.value) })}
            />
          </label>
        </div>
        {!valid && <p className="text-xs text-red-600 dark:text-red-400">{t('pointCloud.invalidClip')}</p>}
        <label className="flex flex-col gap-1">
          <span>
            {t('pointCloud.pointSize')}: <span className="font-mono">{settings.pointSize}</span>
          </span>
          <input
            data-testid="point-cloud-point-size"
            type="range"
            min={1}
            max={8}
            step={1}
            value={settings.pointSize}
            onChange={(event) => onChange({ pointSize: toPointSize(event.target.value) })}
          />
        </label>
      </fieldset>
      <fieldset className="flex flex-col gap-2">
        <legend className="mb-1 text-xs font-semibold uppercase tracking-wide text-stone-500">
          {t('pointCloud.viewOptions')}
        </legend>
        <label className="flex items-center justify-between gap-2">
          <span>{t('pointCloud.axes')}</span>
          <input
            type="checkbox"
            role="switch"
            checked={settings.axesVisible}
            onChange={(event) => onChange({ axesVisible: event.target.checked })}
          />
        </label>
        <label className="flex items-center justify-between gap-2">
          <span>{t('pointCloud.grid')}</span>
          <input
            type="checkbox"
            role="switch"
            checked={settings.gridVisible}
            onChange={(event) => onChange({ gridVisible: event.target.checked })}
          />
        </label>
        <label className="flex flex-col gap-1">
          <span>{t('pointCloud.fpsCap')}</span>
          <select
            data-testid="point-cloud-fps-cap"
            className={`${field} border-stone-300 dark:border-stone-700`}
            value={settings.fpsCap}
            onChange={(event) => onChange({ fpsCap: toFpsCap(event.target.value) })}
          >
            {fpsCaps.map((value) => (
              <option key={value} value={value}>
                {value}
              </option>
            ))}
          </select>
        </label>
        <p className="text-xs text-stone-500">{t('pointCloud.interactionHint')}</p>
      </fieldset>
    </div>
  );
}
