// The depth colour maps and the 256-entry RGBA palettes the backend colours depth with. Entry 0 goes to the
// near end of the range, so it holds the map's last stop (turbo: dark red near, dark blue-violet far).
export type ColorMap = 'turbo' | 'viridis' | 'magma';

type Stop = readonly [number, number, number];

export const colorMaps: Record<ColorMap, { label: string; stops: readonly Stop[] }> = {
  turbo: {
    label: 'Turbo',
    stops: [
      [48, 18, 59],
      [50, 91, 197],
      [35, 171, 216],
      [51, 219, 137],
      [245, 232, 56],
      [239, 101, 35],
      [122, 4, 3],
    ],
  },
  viridis: {
    label: 'Viridis',
    stops: [
      [68, 1, 84],
      [59, 82, 139],
      [33, 145, 140],
      [94, 201, 98],
      [253, 231, 37],
    ],
  },
  magma: {
    label: 'Magma',
    stops: [
      [0, 0, 4],
      [59, 15, 112],
      [140, 41, 129],
      [221, 73, 104],
      [253, 159, 109],
      [252, 253, 191],
    ],
  },
};

/** Colour at position p (0 to 1) between the stops; halves round upward. */
export function colorAt(stops: readonly Stop[], p: number): Stop {
  const clamped = Math.min(1, Math.max(0, p));
  const f = clamped * (stops.length - 1);
  const k = Math.min(stops.length - 2, Math.floor(f));
  const t = f - k;
  const channel = (c: 0 | 1 | 2) => Math.floor(stops[k][c] + (stops[k + 1][c] - stops[k][c]) * t + 0.5);
  return [channel(0), channel(1), channel(2)];
}

function buildPalette(map: ColorMap): Uint8Array {
  const palette = new Uint8Array(1024);
  for (let i = 0; i < 256; i += 1) {
    const [r, g, b] = colorAt(colorMaps[map].stops, 1 - i / 255);
    palette.set([r, g, b, 255], i * 4);
  }
  return palette;
}

const palettes: Record<ColorMap, Uint8Array> = {
  turbo: buildPalette('turbo'),
  viridis: buildPalette('viridis'),
  magma: buildPalette('magma'),
};

/** A fresh copy of the map's palette, 1024 bytes. */
export function paletteFor(map: ColorMap): Uint8Array {
  return palettes[map].slice();
}
