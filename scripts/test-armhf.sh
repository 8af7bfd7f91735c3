#!/usr/bin/env bash
# Cross-builds the service and its unit tests for armhf (32-bit ARM gateways) and runs the unit tests under
# qemu-arm-static. Integration tests, benchmarks and fuzzers stay native.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --armhf

cmake -S . -B build-armhf -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
  -DKORVI_ARMHF_SYSROOT="$PWD/build-armhf-sysroot" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVI_BUILD_BENCH=OFF -DKORVI_BUILD_INTEGRATION=OFF -DKORVI_BUILD_FUZZ=OFF >/dev/null
cmake --build build-armhf -j "$(nproc)"
file build-armhf/korvi-pumping-logger 2>/dev/null || true
ctest --test-dir build-armhf --output-on-failure --timeout 900 -LE integration -j 2
