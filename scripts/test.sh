#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit and integration).
# Usage: scripts/test.sh [extra ctest args]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

# Process-level tests run the service inside private mount namespaces; they need root (CI is root).
ctest --test-dir build --output-on-failure --timeout 600 -j 2 "$@"

# A short fuzzing run of each decoder, when fuzz targets are built.
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh
fi
