#!/usr/bin/env bash
# Compiles every Win32 source of the platform layer (platform/windows/*.cc) and its
# portable sources (platform/*.cc) against the real Windows headers of mingw-w64, so the
# Windows build stays sound while only the POSIX build runs here. Stops at the first file
# that does not compile.
#
# The compiler is the posix-threads variant of mingw-w64's g++: the win32-threads
# variant of g++ 12 has no std::thread, std::mutex or std::condition_variable.
# Override with CXX_WIN=... when needed.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${CXX_WIN:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "check-windows: $cxx not found (Debian package g++-mingw-w64-x86-64)" >&2
  exit 1
fi

flags=(-std=c++23 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE -I.)

shopt -s nullglob
files=(platform/windows/*.cc platform/*.cc)
if ((${#files[@]} == 0)); then
  echo "check-windows: no files in platform/windows/"
  exit 0
fi

for f in "${files[@]}"; do
  echo "check-windows: $f"
  if ! "$cxx" "${flags[@]}" -c -o /dev/null "$f"; then
    echo "check-windows: FAILED $f" >&2
    exit 1
  fi
done
echo "check-windows: ${#files[@]} file(s) compiled"
