#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit and integration), then a short fuzzing
# run of each decoder (scripts/fuzz.sh).
# Usage: scripts/test.sh [--no-fuzz] [extra ctest args]
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz=1
if [ "${1:-}" = --no-fuzz ]; then
  fuzz=0
  shift
fi

scripts/install-deps.sh

# The tree of the CMake preset native (CMakePresets.json): build/.
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)"

# Process-level tests run the service inside private mount namespaces; they need root (CI is root).
ctest --test-dir build --output-on-failure --timeout 600 -j 2 "$@"

# A short fuzzing run of each decoder (its targets are built in the ASan tree, build-asan/).
if [ "$fuzz" = 1 ]; then
  scripts/fuzz.sh
fi
