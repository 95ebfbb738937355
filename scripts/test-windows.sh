#!/usr/bin/env bash
# Runs the Windows build's tests under Wine, headless, with a Chinese ANSI code
# page (936) as a player's Windows has.
#   bash scripts/test-windows.sh [BUILD_DIR] [ctest options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-windows}")
[ $# -gt 0 ] && shift
source scripts/wine-prefix.sh
chinese_locale
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all
windows_fonts_only "$build"
# One Wine server for the whole run, started apart from the tests: a server that a
# test starts keeps that test's output open, and ctest would wait for it.
setsid /usr/lib/wine/wineserver -p -f >/dev/null 2>&1 </dev/null &
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
windows_prefix "$WINEPREFIX" "$build"
xvfb-run -a ctest --test-dir "$build" --output-on-failure "$@"
