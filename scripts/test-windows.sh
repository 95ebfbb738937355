#!/usr/bin/env bash
# Runs the Windows build's tests under Wine, headless, with a Chinese ANSI code
# page (936) as a player's Windows has.
#   bash scripts/test-windows.sh [BUILD_DIR] [ctest options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-windows}")
[ $# -gt 0 ] && shift
# Wine takes the code page from the locale's name, but its file names from the C
# library's locale: both need zh_CN.UTF-8 to exist.
if ! locale -a | grep -qix 'zh_CN.utf8'; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo 'zh_CN.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  $sudo locale-gen >/dev/null
fi
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all
# One Wine server for the whole run, started apart from the tests: a server that a
# test starts keeps that test's output open, and ctest would wait for it.
setsid /usr/lib/wine/wineserver -p -f >/dev/null 2>&1 </dev/null &
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
# Windows' own faces are not here: stand-ins of the same kind from Debian.
# (Wine's GDI reads bad outline metrics from Noto Color Emoji, so emoji stay out.)
for face in "Tahoma=Liberation Sans" "MS Shell Dlg=Liberation Sans" "MS Shell Dlg 2=Liberation Sans" \
  "Segoe UI=Liberation Sans" "Arial=Liberation Sans" "Microsoft YaHei=Noto Sans CJK SC" \
  "SimSun=Noto Sans CJK SC"; do
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "${face%%=*}" \
    /d "${face#*=}" /f >/dev/null 2>&1 </dev/null
done
xvfb-run -a ctest --test-dir "$build" --output-on-failure "$@"
