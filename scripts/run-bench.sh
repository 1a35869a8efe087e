#!/usr/bin/env bash
# Runs every benchmark program of the build folder (Google Benchmark).
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/*_bench "$build"/*_bench; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
# The web client's benchmarks (node; the browser one starts the real program on its ports).
for b in bench/*.bench.mjs; do
  [[ -f $b ]] || continue
  echo "== $(basename "$b")"
  ORVANTA_BINARY=${ORVANTA_BINARY:-$PWD/$build/orvanta} ORVANTA_SOURCE_DIR=$PWD node "$b"
done
