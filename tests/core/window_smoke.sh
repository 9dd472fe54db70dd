#!/bin/sh
# Opens the real window under Xvfb, lets the page load from the loopback server and checks the
# screenshot the program saves: a PNG of the manifest's 1440 x 900 window.
set -eu
program=$1
out=${2:-${TMPDIR:-/tmp}/orx-window-smoke-$$.png}
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed"
  exit 77
fi
rm -f "$out"
sim=$(mktemp -d)
trap 'rm -rf "$sim"' EXIT
ORX_SIM_DIR=$sim xvfb-run -a -s "-screen 0 1600x1000x24" "$program" --port 0 --screenshot "$out"
python3 - "$out" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
width, height = struct.unpack('>II', data[16:24])
assert (width, height) == (1440, 900), f'window is {width}x{height}'
print(f'screenshot {width}x{height}, {len(data)} bytes')
PY
rm -f "$out"
