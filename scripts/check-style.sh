#!/usr/bin/env bash
# The formatting and lint gates: the C++ tree against .clang-format, the front end against ESLint and Prettier.
# Cheap, so the test command runs them before building and a formatting slip fails in seconds, not after the suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

git ls-files -z -- '*.cpp' '*.h' '*.c' '*.cc' | xargs -0 -r clang-format --dry-run -Werror
(cd web && npm run --silent lint -- --max-warnings 0 && npm run --silent format:check)
