#!/usr/bin/env bash
# Installs what building and testing Orvanta needs on Debian 12, and only what is missing:
# Debian packages through apt-get, web packages through npm ci.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config ninja-build
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev openssl
  libjpeg62-turbo-dev libzip-dev libcurl4-openssl-dev zlib1g-dev
  libx11-dev x11-utils xvfb xauth xdg-utils desktop-file-utils
  chromium
  g++-mingw-w64-x86-64
  libgtest-dev libgmock-dev libbenchmark-dev
  curl unzip zbar-tools librsvg2-bin hyperfine tzdata iproute2
  imagemagick libjpeg-turbo-progs libnss3-tools
  nodejs npm
)

# Opt-in sets: the fuzzing build (make fuzz) needs clang with its fuzzer runtime; the lock
# analysis (scripts/check-thread-safety.sh) needs clang and jq for its compile commands; the
# Windows build (make windows, scripts/build-windows.sh) needs mingw-w64's zlib, nasm for
# libjpeg-turbo's SIMD code and dpkg-dev to unpack Debian source packages, and its test
# (scripts/test-windows.sh) needs Wine.
for opt in "$@"; do
  case $opt in
    --fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
    --clang) packages+=(clang-16 jq) ;;
    --windows) packages+=(libz-mingw-w64-dev nasm dpkg-dev perl wine64) ;;
    *) echo "install-deps: unknown option $opt (--fuzz, --clang, --windows)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm may come from outside Debian's archive; a working pair is enough.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  keep=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || keep+=("$p"); done
  missing=("${keep[@]+"${keep[@]}"}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Web packages: installed again only when the lock file changed since the last install.
if [[ -f package-lock.json ]]; then
  stamp=node_modules/.orvanta-lock
  if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
    echo "install-deps: npm ci"
    npm ci --no-audit --no-fund
    cp package-lock.json "$stamp"
  fi
fi
