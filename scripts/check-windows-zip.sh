#!/usr/bin/env bash
# Unpacks the Windows zip into an empty folder and starts tarrow.exe under Wine
# against a catalogue served on 127.0.0.1:8328; passes when the launcher has
# fetched the catalogue. Leaves a screenshot in BUILD_DIR/screenshots/.
#   bash scripts/check-windows-zip.sh [BUILD_DIR] [LINUX_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-windows}")
linux=$(realpath "${2:-build}")
zip=$(ls "$build"/tarrow-*-win64.zip)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; /usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/app" "$work/server" "$build/screenshots"
(cd "$work/app" && unzip -q "$zip")
head -c 65536 /dev/urandom >"$work/server/demo.pak"
echo '[{"file":"demo.pak","id":"demo","name":"演示MOD","version":"1.0"}]' >"$work/server/tarrow-mods.json"
publish=$linux/tools/publish/tarrow-publish
"$publish" build "$work/server" --base-url http://127.0.0.1:8328/down --out "$work/server/tarrowdemo01.json"
"$publish" serve "$work/server" --port 8328 >"$work/server.log" 2>&1 &
sleep 0.5

export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1
# Only what the zip holds: no WINEPATH, no plugin path.
(cd "$work/app" && DISPLAY=$display exec /usr/lib/wine/wine64 tarrow.exe >"$work/tarrow.log" 2>&1) &
disown $! # ended with the Wine server below, without a word from the shell
for _ in $(seq 60); do
  grep -q "GET /down/tarrowdemo01.json 200" "$work/server.log" && break
  sleep 1
done
sleep 3
if command -v xwd >/dev/null; then
  DISPLAY=$display xwd -root -silent >"$build/screenshots/tarrow-windows.xwd" || true
fi
if ! grep -q "GET /down/tarrowdemo01.json 200" "$work/server.log"; then
  echo "tarrow.exe from the zip did not fetch the catalogue" >&2
  cat "$work/tarrow.log" "$work/server.log" >&2
  exit 1
fi
echo "tarrow.exe from $(basename "$zip") started in an empty folder and fetched the catalogue"
