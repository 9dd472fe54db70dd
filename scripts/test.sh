#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal build first, then the
# threaded tests under ThreadSanitizer and the library tests under AddressSanitizer.
# ORX_SKIP_SANITIZERS=1 skips the sanitizer builds (quick local runs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh

jobs="$(nproc)"
# Sanitizers slow every thread several times over: fewer tests at once keep paced streams on time.
sanitizer_jobs=$(( jobs > 2 ? jobs / 2 : 1 ))
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

if [ "${ORX_SKIP_SANITIZERS:-0}" != "1" ]; then
  for san in thread address; do
    dir="build-${san}"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORX_SANITIZE="$san" -DORX_EMBED_WEB=OFF >/dev/null
    cmake --build "$dir" -j "$jobs" --target orx_sanitized_tests
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      ctest --test-dir "$dir" --output-on-failure -j "$sanitizer_jobs" --label-exclude bench
  done
fi

ctest --test-dir build --output-on-failure -j "$jobs"
