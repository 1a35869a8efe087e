#!/usr/bin/env bash
# Runs every benchmark program of the build folder (Google Benchmark) and the image-engine
# benchmarks (node and Chromium). They start the real program on its fixed ports.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/*_bench "$build"/*_bench; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done

# The browser's image engines: node, then Chromium on the real program (fixed ports).
echo "== engines_bench.mjs"
ORVANTA_BINARY="$(cd "$build" && pwd)/orvanta" ORVANTA_SOURCE_DIR="$(pwd)" node bench/engines_bench.mjs
