#!/usr/bin/env bash
# The lock annotations of the program's sources (common/thread_annotations.h), checked by
# clang's thread-safety analysis: every source of the program (not the tests, benchmarks or
# build tools) is compiled for syntax only by clang-16 with -Wthread-safety,
# -Wthread-safety-beta (which adds the lock order of ACQUIRED_BEFORE / ACQUIRED_AFTER) and
# those warnings as errors. Nothing is code-generated or linked, so it is cheap.
#
#   scripts/check-thread-safety.sh [build folder]   the program (default build-thread-safety)
#   scripts/check-thread-safety.sh --files F...     the given files only, with the same flags
#                                                   (exit 77 when clang-16 is missing)
#
# The build folder is configured by CMake with clang-16 for the compile commands only.
# Override the compiler with CXX_TSA=... and the parallel jobs with JOBS=....
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cxx=${CXX_TSA:-clang++-16}
cc=${CC_TSA:-clang-16}
# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts in full;
# clang 16 implements them but still reports the older value.
compat=(-D__cpp_concepts=202002L)
# Only the analysis speaks: clang's other warnings are the regular build's business.
analysis=(-Wno-everything -Wthread-safety -Wthread-safety-beta -Werror=thread-safety)

if [[ ${1:-} == --files ]]; then
  shift
  if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "check-thread-safety: $cxx not found (scripts/install-deps.sh --clang)" >&2
    exit 77
  fi
  status=0
  for f in "$@"; do
    "$cxx" -std=c++2b -I"$root" -fsyntax-only "${compat[@]}" "${analysis[@]}" "$f" || status=1
  done
  exit $status
fi

build=${1:-build-thread-safety}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

bash scripts/install-deps.sh --clang
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# The program's sources are those of the layer folders; the commands lose their object
# file and gain -fsyntax-only and the analysis.
layers='^(app|server|desktop|update|capture|backup|archive|lan|practice|common|platform)/'
commands=$(jq -r --arg root "$root/" --arg layers "$layers" \
  --arg flags "-fsyntax-only ${compat[*]} ${analysis[*]}" \
  '.[] | select(.file | startswith($root)) | select(.file | ltrimstr($root) | test($layers))
       | .command + " " + $flags' "$build/compile_commands.json" | sed -E 's/ -o [^ ]+ / /')
count=$(grep -c . <<<"$commands" || true)
if ((count == 0)); then
  echo "check-thread-safety: no program sources in $build/compile_commands.json" >&2
  exit 1
fi

if ! (cd "$build" && xargs -d '\n' -n 1 -P "$jobs" sh -c 'eval "$1"' sh <<<"$commands"); then
  echo "check-thread-safety: the lock annotations do not hold (see the errors above)" >&2
  exit 1
fi
echo "check-thread-safety: $count source(s) analysed, every lock annotation holds"
