// The inspector column: collapsible sections for images, exposure and device information. A section's
// content stays mounted while it is closed, so the exposure and device panels read the camera at once.
import { useState, type ReactNode } from 'react';
import * as Collapsible from '@radix-ui/react-collapsible';
import { useTranslation } from 'react-i18next';
import { ChevronDown, CircleHelp, Cpu, Image, SunMedium } from 'lucide-react';
import { Tip } from './Tip';

const unlockClicks = 10;
const unlockWindowMs = 1500;

/** Counts clicks that each follow the previous one within the window; answers true on the tenth. */
export function createUnlockGesture(now: () => number = () => Date.now()) {
  let count = 0;
  let last = -Infinity;
  return () => {
    const at = now();
    count = at - last <= unlockWindowMs ? count + 1 : 1;
    last = at;
    if (count >= unlockClicks) {
      count = 0;
      return true;
    }
    return false;
  };
}

function Section({
  title,
  icon,
  hint,
  defaultOpen,
  children,
  testId,
}: {
  title: string;
  icon: ReactNode;
  hint?: string;
  defaultOpen: boolean;
  children: ReactNode;
  testId: string;
}) {
  const [open, setOpen] = useState(defaultOpen);
  return (
    <Collapsible.Root
      open={open}
      onOpenChange={setOpen}
      className="border-b border-stone-200 dark:border-stone-800"
      data-testid={testId}
    >
      <div className="flex items-center gap-1 px-3">
        <Collapsible.Trigger asChild>
          <button
            type="button"
            className="flex flex-1 items-center gap-2 py-3 text-left text-sm font-medium text-stone-800 dark:text-stone-100"
          >
            <span className="text-stone-500 dark:text-stone-400">{icon}</span>
            {title}
            <ChevronDown
              className={`ml-auto size-4 text-stone-400 transition-transform ${open ? 'rotate-180' : ''}`}
              aria-hidden="true"
            />
          </button>
        </Collapsible.Trigger>
        {hint && (
          <Tip label={hint}>
            <button
              type="button"
              aria-label={title}
              className="rounded p-1 text-stone-400 hover:text-stone-700 dark:hover:text-stone-200"
            >
              <CircleHelp className="size-4" />
            </button>
          </Tip>
        )}
      </div>
      <Collapsible.Content forceMount hidden={!open} className="px-4 pb-4 text-sm text-stone-600 dark:text-stone-300">
        {children}
      </Collapsible.Content>
    </Collapsible.Root>
  );
}

interface Props {
  images: ReactNode;
  exposure: ReactNode;
  deviceInfo: ReactNode;
}

export function Inspector({ images, exposure, deviceInfo }: Props) {
  const { t } = useTranslation();
  return (
    <aside
      data-testid="inspector"
      className="flex min-h-0 flex-col overflow-y-auto border-l border-stone-200 bg-white dark:border-stone-800 dark:bg-stone-900"
    >
      <Section
        title={t('inspector.images')}
        icon={<Image className="size-4" />}
        hint={t('inspector.imagesHint')}
        defaultOpen
        testId="section-images"
      >
        {images}
      </Section>
      <Section
        title={t('exposure.title')}
        icon={<SunMedium className="size-4" />}
        defaultOpen={false}
        testId="section-exposure"
      >
        {exposure}
      </Section>
      <Section
        title={t('device.information')}
        icon={<Cpu className="size-4" />}
        defaultOpen={false}
        testId="section-device"
      >
        {deviceInfo}
      </Section>
    </aside>
  );
}
