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
echo "Changed 96 KiB of $package ($size bytes). Start the demo again and press 🔄 一键同步."
