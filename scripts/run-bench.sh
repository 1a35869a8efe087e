#!/usr/bin/env bash
# Runs every benchmark program of the build folder (Google Benchmark; the backup benchmark
# compares with restic, installed here when missing), then the node
# benchmarks of bench/ (image engines, tablet, PC window, PC import editor) against the
# built program; they use its fixed ports.
set -euo pipefail
build=${1:-build}
# restic (Debian) is the benchmarks' yardstick for backups; the tests do not need it.
if ! command -v restic > /dev/null; then
  apt-get install -y restic
fi
for b in "$build"/bench/*_bench "$build"/*_bench; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
for b in bench/*_bench.mjs; do
  [[ -f $b ]] || continue
  echo "== $(basename "$b")"
  ORVANTA_BINARY="$PWD/$build/orvanta" ORVANTA_SOURCE_DIR="$PWD" NODE_PATH="$PWD/node_modules" node "$b"
done
