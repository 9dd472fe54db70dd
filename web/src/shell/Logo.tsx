// The product mark: two lenses on a bar, the stereo camera seen from the front.
export function Logo({ size = 26 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 26 26" aria-hidden="true" className="shrink-0">
      <rect x="1" y="6" width="24" height="14" rx="5" className="fill-stone-900 dark:fill-stone-100" />
      <circle cx="7.5" cy="13" r="3.6" className="fill-teal-400" />
      <circle cx="18.5" cy="13" r="3.6" className="fill-teal-400" />
      <circle cx="7.5" cy="13" r="1.4" className="fill-stone-900 dark:fill-stone-100" />
      <circle cx="18.5" cy="13" r="1.4" className="fill-stone-900 dark:fill-stone-100" />
    </svg>
  );
}
