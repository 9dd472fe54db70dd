#!/usr/bin/env bash
# Installs what is missing, checks formatting and lint, builds everything and runs every test: the normal build
# first, then the threaded tests under ThreadSanitizer and the library tests under AddressSanitizer.
# ORX_SKIP_SANITIZERS=1 skips the sanitizer builds (quick local runs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Each phase's duration and the processor time its processes used, so a slow CI run shows where its time
# went: the wall time depends on the machine's load, the processor time much less. `times` sees this
# shell's finished processes only when it runs in this shell, so it writes to a file, not a pipe.
times_file="$(mktemp)"
trap 'rm -f "$times_file"' EXIT
children_cpu=0
read_children_cpu() {
  times >"$times_file"
  children_cpu=$(awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$times_file")
}
phase_start=$SECONDS
read_children_cpu
phase_cpu=$children_cpu
phase_done() {
  read_children_cpu
  echo "test.sh: $1 took $((SECONDS - phase_start)) s, cpu $((children_cpu - phase_cpu)) s (load $(cut -d' ' -f1-3 /proc/loadavg))"
  phase_start=$SECONDS
  phase_cpu=$children_cpu
}

bash scripts/install-deps.sh
bash scripts/check-style.sh
phase_done "installing and the style gate"

jobs="$(nproc)"
# Sanitizers slow every thread several times over: fewer tests at once keep paced streams on time. Two at once
# still, as on two cores one at a time leaves a core idle while a test waits on its child processes.
sanitizer_jobs=$(( jobs > 4 ? jobs / 2 : 2 ))

# shellcheck source=scripts/ccache-env.sh
. scripts/ccache-env.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
phase_done "the normal build"

if [ "${ORX_SKIP_SANITIZERS:-0}" != "1" ]; then
  for san in thread address; do
    dir="build-${san}"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORX_SANITIZE="$san" -DORX_EMBED_WEB=OFF >/dev/null
    cmake --build "$dir" -j "$jobs" --target orx_sanitized_tests
    phase_done "the ${san} sanitizer build"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      ctest --test-dir "$dir" --output-on-failure -j "$sanitizer_jobs" --label-exclude bench
    phase_done "the ${san} sanitizer tests"
  done
fi

ctest --test-dir build --output-on-failure -j "$jobs"
phase_done "the tests"
