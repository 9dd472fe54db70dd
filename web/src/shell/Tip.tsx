// A tooltip around any control; the label doubles as the accessible name where the control has no text.
import * as Tooltip from '@radix-ui/react-tooltip';
import type { ReactNode } from 'react';

export function Tip({ label, children }: { label: string; children: ReactNode }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content
          sideOffset={6}
          className="z-50 max-w-xs whitespace-pre-line rounded-md bg-stone-900 px-2 py-1 text-xs text-stone-50 shadow-md dark:bg-stone-100 dark:text-stone-900"
        >
          {label}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}
