#!/usr/bin/env bash
# Builds the Windows program, build-windows/orvanta.exe (one static executable that imports
# only system DLLs), and the Win32 platform-layer test, build-windows/platform_windows_test.exe,
# with mingw-w64 on this Debian machine.
#
# The libraries Debian has no mingw-w64 build of (OpenSSL, libjpeg-turbo, libzip, curl) are
# cross-built from their Debian source packages, fetched with apt-get source, into a cache
# outside the work tree:
#   ${ORVANTA_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvanta-mingw}/<versions>/
# keyed by the pinned versions below and the recipe number, so that a machine that built them
# once reuses them and a change of version or recipe builds them again. zlib comes from
# Debian's libz-mingw-w64-dev; Boost is header-only here apart from Boost.JSON, which the
# program's CMake build compiles from its single-file source.
#
# The source packages come from the machine's own apt sources: a private apt configuration
# in the cache lists the same archives as deb-src entries, so nothing in the repository names
# an archive. A pinned version that the archive no longer serves stops the build with the
# command that shows which versions it has.
#
# Usage: scripts/build-windows.sh [--deps-only]
#   JOBS=n            parallel jobs (default: nproc)
#   ORVANTA_MINGW_CACHE=dir   the dependency cache
#   BUILD_WINDOWS=dir the CMake build folder (default: build-windows)
#   ORVANTA_RELEASE_PUBLIC_KEY=key  the release key the program trusts (Base64 of the
#                     Ed25519 public key, as `sign_update new-key` prints it); when set,
#                     even empty, it is the build's setting; unset, the build folder keeps
#                     the one it was configured with (none in a new folder: no updates)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${BUILD_WINDOWS:-build-windows}
deps_only=0
[[ ${1:-} == --deps-only ]] && deps_only=1

# Pinned Debian source packages (source name, version). Versions of the main pool stay
# served for the whole point release; some of the security pool's are not served.
OPENSSL_VERSION=3.0.20-1~deb12u2
JPEG_VERSION=1:2.1.5-2
LIBZIP_VERSION=1.7.3-1
CURL_VERSION=7.88.1-10+deb12u15
# Bump when the way the libraries are configured or built below changes.
RECIPE=2

triplet=x86_64-w64-mingw32
cc=${triplet}-gcc-posix
cxx=${triplet}-g++-posix
say() { echo "build-windows: $*"; }
die() { echo "build-windows: $*" >&2; exit 1; }

for tool in "$cc" "$cxx" ${triplet}-ar ${triplet}-ranlib ${triplet}-windres nasm cmake ninja perl dpkg-source apt-get flock; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool not found: run scripts/install-deps.sh --windows"
done
[[ -f /usr/$triplet/lib/libz.a ]] || die "/usr/$triplet/lib/libz.a not found (Debian package libz-mingw-w64-dev): run scripts/install-deps.sh --windows"

cache=${ORVANTA_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvanta-mingw}
key=$(printf 'openssl-%s_libjpeg-turbo-%s_libzip-%s_curl-%s_r%s' \
  "$OPENSSL_VERSION" "$JPEG_VERSION" "$LIBZIP_VERSION" "$CURL_VERSION" "$RECIPE" | tr ':~+' '___')
prefix=$cache/$key
mkdir -p "$cache"

# ---- fetching the source packages ------------------------------------------------------

apt_setup() {
  local dir=$cache/apt
  rm -rf "$dir"
  mkdir -p "$dir/parts" "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/state"
  # One-line sources: every "deb" line again as "deb-src".
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' "$f" >>"$dir/parts/orvanta-src.list"
  done
  # deb822 sources: every stanza of type "deb" again with type "deb-src".
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*[[:space:]]deb([[:space:]]|$)/ {
           gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
      "$f" >>"$dir/parts/orvanta-src.sources"
  done
  [[ -s $dir/parts/orvanta-src.list || -s $dir/parts/orvanta-src.sources ]] ||
    die "no deb entries in /etc/apt/sources.list or /etc/apt/sources.list.d/"
  cat >"$dir/apt.conf" <<EOF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$dir/parts";
Dir::State "$dir/state";
Dir::State::Lists "$dir/lists";
Dir::State::status "/var/lib/dpkg/status";
Dir::Cache "$dir/cache";
APT::Sandbox::User "$(id -un)";
EOF
  say "reading the source package lists"
  APT_CONFIG=$dir/apt.conf apt-get update -q >"$dir/update.log" 2>&1 ||
    { cat "$dir/update.log" >&2; die "apt-get update of the source lists failed"; }
}

# fetch NAME VERSION: the package's files into $cache/sources/NAME_VERSION (kept, so a
# rebuild of the libraries needs no network).
fetch() {
  local name=$1 version=$2 dir=$cache/sources/${1}_${2//:/_}
  if [[ -f $dir/.complete ]]; then return; fi
  [[ -f $cache/apt/apt.conf ]] || apt_setup
  rm -rf "$dir" && mkdir -p "$dir"
  say "fetching the source of $name $version"
  if ! (cd "$dir" && APT_CONFIG=$cache/apt/apt.conf apt-get source --download-only -q "$name=$version" >fetch.log 2>&1); then
    cat "$dir/fetch.log" >&2
    die "source $name $version is not served; see the versions with: APT_CONFIG=$cache/apt/apt.conf apt-cache showsrc $name"
  fi
  touch "$dir/.complete"
}

# unpack NAME VERSION DEST: the source tree with Debian's patches applied, as DEST. The
# files' checksums are checked against the .dsc, whose own checksums apt checked against
# the archive's signed index when it fetched them (the .dsc's signature needs a Debian
# keyring that is not installed: dpkg-source only warns of it).
unpack() {
  local name=$1 version=$2 dest=$3 dir=$cache/sources/${1}_${2//:/_}
  local dsc=("$dir"/*.dsc)
  dpkg-source -x "${dsc[0]}" "$dest" >"$dest.unpack.log" 2>&1 ||
    { cat "$dest.unpack.log" >&2; echo "build-windows: unpacking $name $version failed" >&2; return 1; }
}

# ---- the libraries ---------------------------------------------------------------------

toolchain_args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix.tmp")

build_openssl() {
  local src=$work/openssl
  unpack openssl "$OPENSSL_VERSION" "$src"
  cd "$src"
  # Static libraries only, without what the program never uses: no engines or loadable
  # modules, no legacy or regional algorithms, no SSLv3/DTLS/SRP; only the libraries are
  # built (build_libs: no apps, tests or docs). No configuration file is read at start
  # (no-autoload-config): the program's TLS settings are its own, whatever openssl.cnf or
  # OPENSSL_CONF the PC has.
  ./Configure mingw64 --cross-compile-prefix=${triplet}- --prefix="$prefix.tmp" --libdir=lib \
    --release no-shared no-module no-engine no-dso no-legacy no-tests no-comp no-autoload-config \
    no-ssl3 no-dtls no-srp no-idea no-mdc2 no-rc5 no-seed no-whirlpool no-camellia no-aria \
    no-sm2 no-sm3 no-sm4 no-siphash no-cms no-ts no-ocsp no-srtp no-ui-console \
    no-rc2 no-rc4 no-bf no-cast no-md4 no-rmd160 no-ct no-rfc3779 no-ec2m no-scrypt no-ocb \
    no-nextprotoneg no-gost no-sctp \
    CC=gcc-posix CXX=g++-posix >configure.log 2>&1 || { tail -30 configure.log >&2; return 1; }
  make -j"$jobs" build_libs >make.log 2>&1 || { tail -40 make.log >&2; return 1; }
  make install_dev >install.log 2>&1 || { tail -30 install.log >&2; return 1; }
}

build_jpeg() {
  local src=$work/libjpeg-turbo
  unpack libjpeg-turbo "$JPEG_VERSION" "$src"
  cmake -S "$src" -B "$src/_build" "${toolchain_args[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DWITH_JPEG8=OFF >"$src/configure.log" 2>&1 ||
    { tail -30 "$src/configure.log" >&2; return 1; }
  # Only the library: the command-line programs are of no use here.
  cmake --build "$src/_build" -j "$jobs" --target jpeg-static >"$src/make.log" 2>&1 ||
    { tail -40 "$src/make.log" >&2; return 1; }
  mkdir -p "$prefix.tmp/include" "$prefix.tmp/lib"
  cp "$src/_build/libjpeg.a" "$prefix.tmp/lib/"
  cp "$src/_build/jconfig.h" "$src/jpeglib.h" "$src/jmorecfg.h" "$src/jerror.h" "$prefix.tmp/include/"
}

build_libzip() {
  local src=$work/libzip
  unpack libzip "$LIBZIP_VERSION" "$src"
  cmake -S "$src" -B "$src/_build" "${toolchain_args[@]}" -DBUILD_SHARED_LIBS=OFF \
    -DZLIB_LIBRARY=/usr/$triplet/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triplet/include \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    >"$src/configure.log" 2>&1 || { tail -30 "$src/configure.log" >&2; return 1; }
  cmake --build "$src/_build" -j "$jobs" >"$src/make.log" 2>&1 || { tail -40 "$src/make.log" >&2; return 1; }
  cmake --install "$src/_build" >"$src/install.log" 2>&1 || { tail -30 "$src/install.log" >&2; return 1; }
}

# libcurl for the online update feed: HTTP and HTTPS only, TLS through Windows' own
# Schannel (and so Windows' certificate store), no compression, IDN, proxies' extras or
# command-line tool.
build_curl() {
  local src=$work/curl
  unpack curl "$CURL_VERSION" "$src"
  cmake -S "$src" -B "$src/_build" "${toolchain_args[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_COOKIES=ON \
    -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON \
    -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_PROGRESS_METER=ON \
    -DENABLE_MANUAL=OFF -DENABLE_THREADED_RESOLVER=ON \
    >"$src/configure.log" 2>&1 || { tail -30 "$src/configure.log" >&2; return 1; }
  cmake --build "$src/_build" -j "$jobs" >"$src/make.log" 2>&1 || { tail -40 "$src/make.log" >&2; return 1; }
  cmake --install "$src/_build" >"$src/install.log" 2>&1 || { tail -30 "$src/install.log" >&2; return 1; }
}

build_deps() {
  fetch openssl "$OPENSSL_VERSION"
  fetch libjpeg-turbo "$JPEG_VERSION"
  fetch libzip "$LIBZIP_VERSION"
  fetch curl "$CURL_VERSION"
  work=$(mktemp -d "$cache/work.XXXXXX")
  rm -rf "$prefix.tmp"
  mkdir -p "$prefix.tmp"
  local start=$SECONDS names=(openssl jpeg libzip curl) pids=() failed=()
  say "cross-building ${names[*]} with $jobs jobs each into $prefix"
  for n in "${names[@]}"; do
    (set -e; "build_$n"; echo "build-windows: $n built in $((SECONDS - start)) s") &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || failed+=("${names[$i]}"); done
  rm -rf "$work"
  ((${#failed[@]} == 0)) || die "building ${failed[*]} failed"
  rm -rf "$prefix"
  mv "$prefix.tmp" "$prefix"
  # The build prefix is written into the libraries' pkg-config and CMake files.
  find "$prefix" -type f \( -name '*.pc' -o -name '*.cmake' \) -exec grep -lF "$prefix.tmp" {} + |
    xargs -r sed -i "s|$prefix.tmp|$prefix|g"
  say "libraries built in $((SECONDS - start)) s"
}

# One build of the cache at a time (two CI runs of one machine share it).
exec 9>"$cache/.lock"
flock 9
if [[ ! -f $prefix/lib/libssl.a || ! -f $prefix/lib/libjpeg.a || ! -f $prefix/lib/libzip.a ||
      ! -f $prefix/lib/libcurl.a ]]; then
  build_deps
else
  say "libraries from the cache $prefix"
fi
flock -u 9
((deps_only)) && exit 0

# ---- the program -----------------------------------------------------------------------

# The asset generators run at build time on this machine, so they are built for it.
mkdir -p "$build"
build=$(cd "$build" && pwd)
hosttools=$build/host-tools
mkdir -p "$hosttools"
for t in embed_assets tflite_metadata; do
  if [[ ! -x $hosttools/$t || tools/$t.cc -nt $hosttools/$t ]]; then
    libs=()
    [[ $t == embed_assets ]] && libs=(-lz)
    g++ -std=c++23 -O2 -Wall -Wextra -o "$hosttools/$t" "tools/$t.cc" "${libs[@]}"
  fi
done

start=$SECONDS
key_args=()
if [[ -n ${ORVANTA_RELEASE_PUBLIC_KEY+set} ]]; then
  key_args=(-DORVANTA_RELEASE_PUBLIC_KEY="$ORVANTA_RELEASE_PUBLIC_KEY")
fi
# -O2 as the Linux build that the test suite runs (RelWithDebInfo), without debug data.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DORVANTA_MINGW_PREFIX="$prefix" -DORVANTA_HOST_TOOLS="$hosttools" \
  -DORVANTA_BENCH=OFF "${key_args[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
say "$build/orvanta.exe built in $((SECONDS - start)) s"
