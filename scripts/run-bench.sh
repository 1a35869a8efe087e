#!/usr/bin/env bash
# Runs every benchmark program of the build folder (Google Benchmark).
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/*_bench "$build"/*_bench; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
