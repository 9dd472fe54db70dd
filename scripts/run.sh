#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program on the simulated camera.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/dravolune-tool ]; then
  exec build/dravolune-tool "$@"
fi
exec build/orx-list --watch "$@"
