#!/usr/bin/env bash
# Builds every fuzz target (fuzz_*) in build-fuzz and runs each for a while.
# Usage: scripts/fuzz.sh [seconds per target, default $FUZZ_SECONDS or 30]
#
# How the fuzz build works (details in cmake/Fuzz.cmake): clang 14 cannot compile libstdc++ 12's <expected>,
# so the whole tree is built with g++ and AddressSanitizer + UBSan, and linked with the libFuzzer engine from
# libclang_rt.fuzzer (libclang-rt-14-dev). Coverage feedback comes from g++'s -fsanitize-coverage=trace-pc and
# trace-cmp: libFuzzer handles trace-cmp itself, and cmake/fuzz_coverage_stubs.c feeds each traced block into
# libFuzzer's extra counters (libFuzzer 14 refuses gcc's trace-pc callback on its own). A crash, sanitizer report or
# failed harness check stops the run with the input saved under build-fuzz/artifacts/ and makes this script
# fail. Seeds: src/<folder>/fuzz_seeds/<name>/ for the target fuzz_<name>; the grown corpus is kept in
# build-fuzz/corpus/<name>/ between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${FUZZ_SECONDS:-30}}"
build=build-fuzz
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
flags+=" -fsanitize-coverage=trace-pc,trace-cmp"

# The coverage callbacks go into every executable of the build: with trace-pc in CMAKE_CXX_FLAGS nothing
# would link without them, CMake's compiler check included.
mkdir -p "$build"
gcc -O2 -c cmake/fuzz_coverage_stubs.c -o "$build/fuzz_coverage_stubs.o"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$PWD/$build/fuzz_coverage_stubs.o" \
  -DKORVI_BUILD_FUZZ=ON -DKORVI_BUILD_TESTS=OFF -DKORVI_BUILD_BENCH=OFF >/dev/null

mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi
cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target "${targets[@]}"

mkdir -p "$build/artifacts"
failed=0
for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n1)
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  for d in src/*/fuzz_seeds/"$name"; do
    [ -d "$d" ] && seeds+=("$d")
  done
  echo "fuzz: $target for ${seconds}s"
  if ! ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" "$binary" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
      "$corpus" "${seeds[@]}" 2>"$build/$name.log"; then
    tail -n 40 "$build/$name.log"
    echo "fuzz: $target FAILED (log: $build/$name.log)"
    failed=1
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+.*DONE)' "$build/$name.log" || true
    echo "fuzz: $target passed"
  fi
done
exit "$failed"
