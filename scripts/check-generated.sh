#!/usr/bin/env bash
# Fails when a committed generated file differs from what its generator writes from the inputs in the tree:
# regenerates into a temporary directory and compares. Fix by running the generator (command below) and
# committing its output, or by fixing the generator.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake -DOUT_DIR="$tmp/opcua" -P cmake/RegenerateOpcuaCodec.cmake
stale=0
for generated in "$tmp"/opcua/*; do
  committed="src/opcua/codec/$(basename "$generated")"
  if ! diff -u --label "$committed (committed)" --label "$committed (generated)" "$committed" "$generated"; then
    stale=1
  fi
done
if [ "$stale" = 1 ]; then
  echo "check-generated: the committed OPC UA codec files differ from what the generators write from" \
       "third_party/opcua-reference/; run 'cmake --build build --target regenerate_opcua_codec' and commit" \
       "the result (or fix the generator)" >&2
  exit 1
fi
echo "check-generated: OPC UA codec files match their generators"
