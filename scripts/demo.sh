#!/usr/bin/env bash
# Builds Tarrow and starts it against a local demo catalogue server: a few
# generated mod packages, a demo Steam library with a stand-in game, and a
# working directory that remembers that library. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup-debian.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tarrow tarrow-publish

demo=$root/demo
server=$demo/server
library=$demo/SteamLibrary/steamapps
work=$demo/work
mkdir -p "$server" "$work" "$library/common/SCUM/SCUM/Content/Paks/~Mods" \
  "$library/common/SCUM/SCUM/Binaries/Win64"

# Packages: made once, with sizes from a few kilobytes to tens of megabytes.
make_package() { [ -f "$server/$1" ] || head -c "$2" /dev/urandom >"$server/$1"; }
make_package vehicles-1.2.pak $((48 * 1024 * 1024))
make_package weapons.pak $((3 * 1024 * 1024))
make_package map-markers.pak $((200 * 1024))
make_package builtinmod01.pak $((16 * 1024))
# scripts/demo-republish.sh gives the republished package its next version.
vehicles_version=$(cat "$server/vehicles.version" 2>/dev/null || echo 1.2)
cat >"$server/tarrow-mods.json" <<JSON
[
  {"file": "vehicles-1.2.pak", "id": "vehicles", "name": "载具扩展包", "version": "$vehicles_version"},
  {"file": "weapons.pak", "id": "weapons", "name": "武器平衡", "version": "2.0.1"},
  {"file": "map-markers.pak", "id": "markers", "name": "地图标记", "version": "0.9"},
  {"file": "builtinmod01.pak", "id": "builtin_mod_01", "name": "内置示例MOD (后备)", "version": "0.0.1"}
]
JSON
publish=$root/build/tools/publish/tarrow-publish
"$publish" build "$server" --base-url http://127.0.0.1:8328/down \
  --launcher-version 1.2.0 --out "$server/tarrowdemo01.json"

# The stand-in game says that it was started, and with what.
exe=$library/common/SCUM/SCUM/Binaries/Win64/SCUM.EXE
cat >"$exe" <<'SH'
#!/bin/sh
echo "$(date '+%F %T') SCUM started with: $*" >>"$(dirname "$0")/game-started.log"
echo "🎮 demo SCUM started with: $*"
SH
chmod +x "$exe"
printf '%s' "$library" >"$work/settings.txt"

# A limited rate, so that a download can be watched in progress.
"$publish" serve "$server" --bind 127.0.0.1 --port 8328 --max-rate 12 >"$demo/server.log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true' EXIT
sleep 0.3
kill -0 "$server_pid" 2>/dev/null || { cat "$demo/server.log"; exit 1; }

echo "Catalogue: http://127.0.0.1:8328/down/tarrowdemo01.json (log: $demo/server.log)"
cd "$work"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Tarrow under Xvfb, where nobody sees it (Ctrl+C ends it)."
  echo "Run this on a desktop, or over ssh -X, to see the window."
  xvfb-run -a "$root/build/src/tarrow"
else
  "$root/build/src/tarrow"
fi
