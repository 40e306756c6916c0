#!/usr/bin/env bash
# Cross-builds the Windows executables into build-windows/. What Debian does not ship for MinGW (mbedtls,
# libsrt, googletest, the single-header cpp-httplib) is built once from Debian's sources into
# build-windows/deps/prefix, beside a copy of the nlohmann/json headers; a stamp per library keeps reruns fast.
# Usage: tools/build-windows.sh [extra cmake args for the project...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tools/setup-windows.sh

deps=$root/build-windows/deps
src=$deps/src
prefix=$deps/prefix
stamps=$prefix/stamps
logs=$deps/logs
toolchain=$root/cmake/mingw-w64.cmake
jobs=$(nproc)
mkdir -p "$src" "$prefix" "$stamps" "$logs"

log() { echo "build-windows: $*"; }

# A stamp records what was built and with which toolchain file; anything else means build again.
toolchain_sum=$(sha256sum "$toolchain" | cut -c1-16)
is_built() { [ "$(cat "$stamps/$1" 2>/dev/null)" = "$2 $toolchain_sum" ]; }
mark_built() { echo "$2 $toolchain_sum" >"$stamps/$1"; }

# Unpacks Debian's source package $1 into $src unless there; the version must start with $2.
# Sets fetched to the source folder.
fetch() {
  local pkg=$1 want=$2
  fetched=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name "${pkg}-${want}*" | sort | tail -n1)
  if [ -z "$fetched" ]; then
    log "fetching the $pkg source package"
    (cd "$src" && apt-get source -qq -o APT::Sandbox::User=root "$pkg") >"$logs/fetch-$pkg.log" 2>&1 || {
      tail -n 20 "$logs/fetch-$pkg.log" >&2
      return 1
    }
    fetched=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name "${pkg}-${want}*" | sort | tail -n1)
    if [ -z "$fetched" ]; then
      echo "build-windows: apt-get source $pkg gave no version $want:" "$src/$pkg"-* >&2
      return 1
    fi
  fi
}

# Runs a command with its output in log $1; on failure shows the end of the log.
logged() {
  local file=$1
  shift
  "$@" >>"$file" 2>&1 || {
    echo "build-windows: failed: $* (log: $file)" >&2
    tail -n 30 "$file" >&2
    return 1
  }
}

# Configures, builds and installs the CMake project in $2 as dependency $1.
cmake_dep() {
  local name=$1 dir=$2
  shift 2
  local b=$deps/build/$name l=$logs/$name.log
  rm -rf "$b"
  : >"$l"
  logged "$l" cmake -S "$dir" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release "$@" || return 1
  logged "$l" cmake --build "$b" -j"$jobs" || return 1
  logged "$l" cmake --install "$b" || return 1
}

build_mbedtls() {
  fetch mbedtls 2.28. || return 1
  local id args
  args=(-DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DMBEDTLS_FATAL_WARNINGS=OFF
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DINSTALL_MBEDTLS_HEADERS=ON)
  id="$(basename "$fetched") ${args[*]}"
  if ! is_built mbedtls "$id"; then
    log "building $(basename "$fetched") (static)"
    cmake_dep mbedtls "$fetched" "${args[@]}" || return 1
    mark_built mbedtls "$id"
  fi
}

# OpenSSL's own build system, for when mbedtls does not build.
build_openssl() {
  fetch openssl 3. || return 1
  local id args b=$deps/build/openssl l=$logs/openssl.log
  args=(mingw64 no-shared no-module no-engine no-tests --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl")
  id="$(basename "$fetched") ${args[*]}"
  is_built openssl "$id" && return 0
  log "building $(basename "$fetched") (static)"
  rm -rf "$b"
  mkdir -p "$b"
  : >"$l"
  (cd "$b" && logged "$l" env CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
    AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib RC=x86_64-w64-mingw32-windres \
    perl "$fetched/Configure" "${args[@]}") || return 1
  logged "$l" make -C "$b" -j"$jobs" build_libs || return 1
  logged "$l" make -C "$b" install_dev || return 1
  mark_built openssl "$id"
}

# libsrt's crypto library: mbedtls, else OpenSSL, else none. DV_WIN_CRYPTO=openssl|none starts further down.
crypto=${DV_WIN_CRYPTO:-mbedtls}
case $crypto in
  mbedtls | openssl | none) ;;
  *) echo "build-windows: DV_WIN_CRYPTO must be mbedtls, openssl or none" >&2 && exit 2 ;;
esac
if [ "$crypto" = mbedtls ] && ! build_mbedtls; then
  log "mbedtls did not build; trying OpenSSL"
  crypto=openssl
fi
if [ "$crypto" = openssl ] && ! build_openssl; then
  crypto=none
fi
[ "$crypto" = none ] && log "WARNING: libsrt is built WITHOUT encryption: passphrases will not work"

fetch srt 1.5.1
srt_src=$fetched
enc=(-DENABLE_ENCRYPTION=OFF)
if [ "$crypto" = mbedtls ]; then
  # Given explicitly so srt.pc lists them as -l flags in the order a static link needs.
  enc=(-DENABLE_ENCRYPTION=ON -DUSE_ENCLIB=mbedtls -DSSL_INCLUDE_DIRS="$prefix/include"
    -DSSL_LIBRARY_DIRS="$prefix/lib" "-DSSL_LIBRARIES=mbedtls;mbedx509;mbedcrypto")
elif [ "$crypto" = openssl ]; then
  enc=(-DENABLE_ENCRYPTION=ON -DUSE_ENCLIB=openssl-evp -DOPENSSL_USE_STATIC_LIBS=ON)
fi
# ENABLE_CXX_DEPS would copy the compiler's own runtime libraries into srt.pc.
srt_args=(-DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DENABLE_APPS=OFF -DENABLE_TESTING=OFF -DENABLE_UNITTESTS=OFF
  -DENABLE_CXX_DEPS=OFF "${enc[@]}")
srt_id="$(basename "$srt_src") ${srt_args[*]}"
if ! is_built srt "$srt_id"; then
  log "building $(basename "$srt_src") (static, crypto: $crypto)"
  cmake_dep srt "$srt_src" "${srt_args[@]}"
  mark_built srt "$srt_id"
fi

gtest_version="googletest-$(dpkg-query -W -f='${Version}' googletest)"
gtest_args=(-DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF)
gtest_id="$gtest_version ${gtest_args[*]}"
if ! is_built googletest "$gtest_id"; then
  log "building $gtest_version (static, with gmock)"
  cmake_dep googletest /usr/src/googletest "${gtest_args[@]}"
  mark_built googletest "$gtest_id"
fi

# Debian's installed httplib.h is split for its shared library; the source package has the whole header.
fetch cpp-httplib 0.11.4
httplib_id=$(basename "$fetched")
if ! is_built cpp-httplib "$httplib_id"; then
  log "installing httplib.h from $httplib_id"
  grep -q '^#define CPPHTTPLIB_VERSION "0.11.4"' "$fetched/httplib.h"
  install -D -m 0644 "$fetched/httplib.h" "$prefix/include/httplib.h"
  mark_built cpp-httplib "$httplib_id"
fi

# nlohmann/json is header-only; Debian's headers serve any target, but the cross compiler does not look in
# /usr/include, so they are copied into the prefix.
json_id="nlohmann-json3-dev-$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
if ! is_built nlohmann-json "$json_id"; then
  log "copying the nlohmann/json headers ($json_id)"
  rm -rf "$prefix/include/nlohmann"
  cp -r /usr/include/nlohmann "$prefix/include/"
  mark_built nlohmann-json "$json_id"
fi

log "dependencies ready in $prefix (libsrt crypto: $crypto)"

# Test discovery runs the test executables under Wine while building. Wine's first start creates its
# prefix, which takes several seconds; do it here rather than inside a discovery time limit.
export WINEDEBUG=${WINEDEBUG:--all}
wineprefix=${WINEPREFIX:-$HOME/.wine}
if [ ! -f "$wineprefix/system.reg" ]; then
  log "creating the Wine prefix $wineprefix"
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  # wineserver -w waits until the prefix's registry is written.
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  { "$wine" wineboot --init && "$wineserver" -w; } >"$logs/wineboot.log" 2>&1 ||
    log "WARNING: wineboot failed (log: $logs/wineboot.log)"
fi

log "building the project"
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" \
  -DDV_BENCH=OFF -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build build-windows -j"$jobs"
log "done: executables in build-windows/"
