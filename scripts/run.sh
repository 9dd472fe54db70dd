#!/usr/bin/env bash
# Installs what is missing, builds the program (only what it starts: the tests are scripts/test.sh's), and
# starts it on the simulated camera.
# `scripts/run.sh --sim-station [program options]` starts it on the simulated calibration station
# instead: the simulated arm (orx-servo-sim) and a camera whose chessboard follows it, with the example
# configuration scripts/config.trovik.toml. A calibration run is started with the bridge command
# `station_command` "start" (or "start" with {"auto": true}) once the camera's live session runs; its
# folder, with the package in calib/, lands in out/station/ (README, "The simulated station").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
station=0
if [ "${1:-}" = "--sim-station" ]; then
  station=1
  shift
fi
bash scripts/install-deps.sh
# shellcheck source=scripts/ccache-env.sh
. scripts/ccache-env.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(dravolune-tool)
if [ "$station" = 1 ]; then targets+=(orx-servo-sim); fi
cmake --build build -j "$(nproc)" --target "${targets[@]}"
if [ "$station" = 1 ]; then
  exec scripts/sim-station.sh -- build/dravolune-tool "$@"
fi
exec build/dravolune-tool "$@"
