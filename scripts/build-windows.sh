#!/usr/bin/env bash
# Cross-builds tarrow.exe, its tests and tarrow-publish.exe for 64-bit Windows.
# libsodium and libtorrent-rasterbar, which Debian has for Linux only, are built
# from Debian's source.
#   bash scripts/build-windows.sh [BUILD_DIR] [CMake options...]
# The Windows Qt comes from ../shared/windows/ when it is there, else it is built
# from Debian's source of qt6-base (about 20 minutes). Qt and the third-party
# headers are kept in a cache folder outside the work tree (TARROW_WINDOWS_CACHE).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-windows}
[ $# -gt 0 ] && shift
cache=${TARROW_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarrow-windows}
mkdir -p "$cache"
bash scripts/setup-debian.sh --windows

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# Debian's source packages, from the same archive as the binary ones.
enable_sources() {
  [ -f /etc/apt/sources.list.d/tarrow-src.sources ] || [ -f /etc/apt/sources.list.d/tarrow-src.list ] &&
    return
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/tarrow-src.sources >/dev/null
  else # the one-line format
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
      $sudo tee /etc/apt/sources.list.d/tarrow-src.list >/dev/null
  fi
  $sudo apt-get update -q
}
fetch_source() { # package, folder glob
  compgen -G "$cache/src/$2" >/dev/null && return
  enable_sources
  mkdir -p "$cache/src"
  (cd "$cache/src" && apt-get source -q "$1" >/dev/null)
}

toolchain=$root/cmake/mingw-w64.cmake
qt=$cache/qt6-win64
if [ ! -f "$qt/lib/cmake/Qt6/Qt6Config.cmake" ]; then
  tarball=$root/../shared/windows/qt-6.4.2-win64-mingw.tar.xz
  if [ -f "$tarball" ]; then
    tar -xJf "$tarball" -C "$cache"
  else
    fetch_source qt6-base 'qt6-base-*/'
    src=$(echo "$cache"/src/qt6-base-*/)
    cmake -G Ninja -S "$src" -B "$cache/qt-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_INSTALL_PREFIX="$qt" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
      -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_BENCHMARKS=OFF -DFEATURE_pkg_config=OFF \
      -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF \
      -DFEATURE_xml=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF -DFEATURE_direct2d1_1=OFF \
      -DFEATURE_androiddeployqt=OFF -DFEATURE_tabletevent=OFF -DFEATURE_openssl=OFF \
      -DFEATURE_zstd=OFF -DFEATURE_icu=OFF -DFEATURE_glib=OFF \
      -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
      -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
      -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF
    ninja -C "$cache/qt-build" -j"$(nproc)"
    cmake --install "$cache/qt-build"
    rm -rf "$cache/qt-build"
  fi
fi

# nlohmann/json is header-only; cpp-httplib is used as its single-file header,
# which only Debian's source package holds (its -dev package has the split one).
include=$cache/include
mkdir -p "$include"
ln -sfn /usr/include/nlohmann "$include/nlohmann"
if [ ! -f "$include/httplib.h" ]; then
  fetch_source cpp-httplib 'cpp-httplib-*/'
  cp "$(echo "$cache"/src/cpp-httplib-*/)httplib.h" "$include/httplib.h"
fi

# libsodium (the catalogue's signatures): Debian ships it for Linux only, so it is
# built from Debian's source, static, with the same cross compiler.
sodium=$cache/sodium-win64
if [ ! -f "$sodium/lib/libsodium.a" ]; then
  fetch_source libsodium 'libsodium-*/'
  src=$(echo "$cache"/src/libsodium-*/)
  [ -x "$src/configure" ] || (cd "$src" && autoreconf -fi >/dev/null 2>&1) # as Debian's rules do
  rm -rf "$cache/sodium-build" && mkdir -p "$cache/sodium-build"
  (cd "$cache/sodium-build" &&
    "$src/configure" -q --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
      --prefix="$sodium" --disable-shared --enable-static --disable-dependency-tracking >/dev/null &&
    make -s -j"$(nproc)" >/dev/null && make -s install >/dev/null)
  rm -rf "$cache/sodium-build"
fi

# libtorrent-rasterbar (the swarm), static, Debian's 2.0.8: from ../shared/windows/
# when it is there, else built from Debian's source (about 10 minutes on 2 cores).
# No TLS library: it hashes with Windows' own CNG. Boost is used header-only, through
# a link among libtorrent's headers, so that no glibc header comes with it.
torrent=$cache/libtorrent-win64
if [ ! -f "$torrent/lib/libtorrent-rasterbar.a" ]; then
  tarball=$root/../shared/windows/libtorrent-2.0.8-win64-mingw.tar.xz
  if [ -f "$tarball" ]; then
    tar -xJf "$tarball" -C "$cache"
  else
    fetch_source libtorrent-rasterbar 'libtorrent-rasterbar-*/'
    src=$(echo "$cache"/src/libtorrent-rasterbar-*/)
    mkdir -p "$cache/boost-only" && ln -sfn /usr/include/boost "$cache/boost-only/boost"
    cmake -G Ninja -S "$src" -B "$cache/torrent-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$torrent" -DBUILD_SHARED_LIBS=OFF \
      -Ddeprecated-functions=OFF -Dencryption=ON -Ddht=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_GnuTLS=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_LibGcrypt=ON -DBoost_INCLUDE_DIR="$cache/boost-only" >/dev/null
    ninja -C "$cache/torrent-build" -j"$(nproc)" >/dev/null
    cmake --install "$cache/torrent-build" >/dev/null
    rm -rf "$cache/torrent-build" "$cache/boost-only"
  fi
fi
ln -sfn /usr/include/boost "$torrent/include/boost"

# A second build of the same sources (the next version's launcher) takes what the
# first compiled: paths relative to the build folder, which both share the shape of.
export CCACHE_DIR=$cache/ccache CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -G Ninja -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTARROW_QT_WIN="$qt" \
  -DTARROW_SODIUM_WIN="$sodium" -DTARROW_TORRENT_WIN="$torrent" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_PREFIX_PATH="$qt" -DTARROW_THIRD_PARTY_INCLUDE="$include" \
  -DCMAKE_BUILD_TYPE=Release -DTARROW_BUILD_BENCH=OFF "$@"
cmake --build "$build" -j"$(nproc)"
