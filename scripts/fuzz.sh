#!/usr/bin/env bash
# Builds every fuzz target (fuzz_*) in the ASan tree, build-asan, and runs each for a while.
# Usage: scripts/fuzz.sh [seconds per target, default $FUZZ_SECONDS or 30]
#
# How the fuzz targets are built (details in cmake/Fuzz.cmake): clang 14 cannot compile libstdc++ 12's <expected>,
# so they are built with g++ in the tree of the CMake preset asan (AddressSanitizer + UBSan), whose libraries also
# carry g++'s coverage instrumentation (-fsanitize-coverage=trace-pc,trace-cmp), and linked with the libFuzzer engine
# from libclang_rt.fuzzer (libclang-rt-14-dev); cmake/fuzz_coverage_stubs.c feeds each traced block into libFuzzer's
# extra counters. A crash, sanitizer report or failed harness check stops the run with the input saved under
# build-asan/fuzz/artifacts/ and makes this script fail. Seeds: src/<folder>/fuzz_seeds/<name>/ for the target
# fuzz_<name>; the grown corpus is kept in build-asan/fuzz/corpus/<name>/ between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${FUZZ_SECONDS:-30}}"
build="build-asan"
out=$build/fuzz

cmake --preset asan >/dev/null
cmake --build --preset fuzz -j "${FUZZ_JOBS:-2}"

mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi

mkdir -p "$out/artifacts"
failed=0
for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n1)
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  for d in src/*/fuzz_seeds/"$name"; do
    [ -d "$d" ] && seeds+=("$d")
  done
  echo "fuzz: $target for ${seconds}s"
  if ! ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" "$binary" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
      "$corpus" "${seeds[@]}" 2>"$out/$name.log"; then
    tail -n 40 "$out/$name.log"
    echo "fuzz: $target FAILED (log: $out/$name.log)"
    failed=1
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+.*DONE)' "$out/$name.log" || true
    echo "fuzz: $target passed"
  fi
done
exit "$failed"
