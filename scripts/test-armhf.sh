#!/usr/bin/env bash
# Cross-builds the service and its unit tests for armhf (32-bit ARM gateways) and runs the unit tests under
# qemu-arm-static. Integration tests, benchmarks and fuzzers stay native.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --armhf

# The tree of the CMake preset armhf (CMakePresets.json, cmake/armhf-toolchain.cmake).
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j "$(nproc)"
file build-armhf/korvi-pumping-logger 2>/dev/null || true
ctest --test-dir build-armhf --output-on-failure --timeout 900 -LE integration -j 2
