#!/usr/bin/env bash
# Builds the tests under a sanitizer and runs them.
#   scripts/test-sanitizers.sh asan   AddressSanitizer + UBSan (LeakSanitizer included) in build-asan: every unit,
#                                     integration and process test (the tree also holds the fuzz targets that
#                                     scripts/fuzz.sh runs)
#   scripts/test-sanitizers.sh tsan   ThreadSanitizer in build-tsan: the tests of the parts that start threads (the
#                                     OPC UA client, handshake, cloud, log and frame), unit and integration, with the
#                                     process tests of the service that use them
# Extra arguments go to ctest (e.g. -R Reconnect).
#
# The trees are the CMake presets asan and tsan (CMakePresets.json); tsan builds only the test binaries of its leg and
# the service binary, and no tree builds the benchmarks. The process tests start this build's service binary. A
# sanitizer report fails the run wherever it comes from: the test binaries, a forked death-test child or the service
# under a process test (the harness passes the *SAN_OPTIONS on). ASan, LSan and TSan reports go to files in
# <build>/sanitizer-reports/, printed at the end, so they never mix with the output that tests read. UBSan's go to
# standard error (gcc's ASan+UBSan runtime ignores their log_path) and halt the process: a test binary fails, and the
# harness copies a service's standard error holding one into the same directory. Suppressions (third-party libraries
# only, never our code) are in scripts/sanitizer-suppressions/.
set -euo pipefail
cd "$(dirname "$0")/.."

leg="${1:-}"
shift || true
case "$leg" in
  asan | tsan) ;;
  *)
    echo "usage: $0 asan|tsan [ctest args...]" >&2
    exit 2
    ;;
esac
build="build-$leg"

scripts/install-deps.sh

# The leg's flags, options and targets are its CMake preset's (CMakePresets.json).
cmake --preset "$leg" >/dev/null
cmake --build --preset "$leg" -j "$(nproc)"
built_in=$SECONDS

reports="$PWD/$build/sanitizer-reports"
suppressions="$PWD/scripts/sanitizer-suppressions"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:check_initialization_order=1:strict_init_order=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export KORVI_SANITIZER_REPORTS="$reports"
export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$suppressions/tsan.supp:print_suppressions=0:second_deadlock_stack=1"

# The fixed memory layouts of gcc 12's sanitizer runtimes need at most 28 bits of mmap randomisation (Debian 12's
# default; TSan stops with "unexpected memory mapping" otherwise, ASan can loop on DEADLYSIGNAL): on kernels set
# higher, run without address randomisation instead of changing the machine's setting.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
  run=(setarch "$(uname -m)" -R)
fi

# Binaries of tests this leg does not build stay out ("<target>_NOT_BUILT" placeholders).
failed=0
"${run[@]}" ctest --test-dir "$build" --output-on-failure --timeout 900 -j 2 -E '_NOT_BUILT$' "$@" || failed=1
echo "test-sanitizers $leg: set-up and build ${built_in}s, tests $((SECONDS - built_in))s"

shopt -s nullglob
found=("$reports"/*)
if [ "${#found[@]}" -gt 0 ]; then
  for report in "${found[@]}"; do
    echo "==== $report"
    cat "$report"
  done
  echo "test-sanitizers $leg: ${#found[@]} sanitizer report(s) above (files in $reports)" >&2
  failed=1
fi
if [ "$failed" = 1 ]; then
  echo "test-sanitizers $leg: FAILED" >&2
  exit 1
fi
echo "test-sanitizers $leg: passed"
