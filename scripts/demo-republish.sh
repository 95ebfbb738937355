#!/usr/bin/env bash
# Republishes the demo's big package (vehicles-1.2.pak, 48 MiB) with a few small
# changes, as a server owner republishes an updated mod. Then start the demo again
# (bash scripts/demo.sh, which rebuilds the catalogue and its chunk indexes) and
# press "🔄 一键同步": the installed package is mended from its own chunks, and only
# the changed ones are fetched ("复用 …%" on the progress bar).
set -euo pipefail
cd "$(dirname "$0")/.."
package=demo/server/vehicles-1.2.pak
[ -f "$package" ] || { echo "No demo yet: run bash scripts/demo.sh first." >&2; exit 1; }
size=$(stat -c %s "$package")
# Three places of 32 KiB each, a different change on every run.
for eighth in 1 4 7; do
  dd if=/dev/urandom of="$package" bs=1024 count=32 seek=$((size / 1024 * eighth / 8)) \
    conv=notrunc status=none
done
# New bytes get a new version, as every owner should give them: 1.2.1, 1.2.2, ...
version_file=demo/server/vehicles.version
previous=$(cat "$version_file" 2>/dev/null || echo 1.2)
case $previous in
  1.2) next=1.2.1 ;;
  *) next=1.2.$((${previous##*.} + 1)) ;;
esac
echo "$next" >"$version_file"
echo "Changed 96 KiB of $package ($size bytes), now version $next. Start the demo again and press 🔄 一键同步."
