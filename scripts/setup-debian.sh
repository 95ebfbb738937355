#!/usr/bin/env bash
# Installs what Tarrow needs to build, test and render its window on Debian 12.
# Safe to run again: it does nothing when every package is already there.
set -euo pipefail

# nginx serves packages in the tests as a static web server of a server owner would.
# libtorrent-rasterbar makes and shares the packages' torrents; aria2 and
# transmission-cli are clients nobody here wrote, to fetch them with, and opentracker
# a tracker an owner may run instead of serve's.
# iproute2 brings up the loopback of a test's network of its own.
# dosfstools makes the FAT drive of the store's test where loop mounts are allowed.
# Liberation Sans stands in for Arial with the same metrics, so the window keeps
# the size it has on Windows.
packages=(
  build-essential cmake pkg-config
  qt6-base-dev libgl-dev libssl-dev
  nlohmann-json3-dev libcpp-httplib-dev libsodium-dev minisign zlib1g-dev qt6-translations-l10n openssl
  fonts-noto-cjk fonts-noto-color-emoji fonts-liberation2
  xvfb xauth curl clang-format nginx-light zip unzip dosfstools iproute2 tinyproxy-bin
  libtorrent-rasterbar-dev aria2 transmission-cli opentracker
)
# The fuzz pass also needs clang with its libFuzzer runtime; the Windows build
# the MinGW-w64 cross compiler, Wine, Ninja, ccache, Debian's source tools and zip, and
# for its checks under Wine the faces behind the Windows stand-ins, a window
# manager and xdotool to use the window.
[ "${1:-}" = "--fuzz" ] && packages+=(clang libclang-rt-14-dev xxd)
# The delta benchmark measures zsync beside Tarrow; the swarm's keeps players behind a
# NAT with nft.
[ "${1:-}" = "--bench" ] && packages+=(zsync nftables)
[ "${1:-}" = "--windows" ] && packages+=(g++-mingw-w64-x86-64-posix wine64 ninja-build ccache
  libboost-dev qt6-base-dev-tools dpkg-dev zip unzip libz-mingw-w64-dev autoconf automake libtool x11-apps locales
  python3-fonttools fonts-symbola fonts-wine matchbox-window-manager xdotool)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
