#!/usr/bin/env bash
# Unpacks the Windows zip into an empty folder and uses it as a player would, in a
# new Wine prefix with the fonts a Chinese Windows has, code page 936 and a
# library whose name is Chinese, against servers on 127.0.0.1:
#   1. the launcher fetches the catalogue (screenshot in BUILD_DIR/screenshots/);
#   2. "一键同步" installs three packages; the window is closed and the process
#      has ended within 5 s;
#   3. a sync of a large package over a slow link is under way when the window is
#      closed: the process has ended within 5 s and the package is not placed;
#   4. "下载/更新选中MOD" installs the first row's package; closed, ended within 5 s;
#   5. a server owner's launcher: tarrow-publish.exe (from its zip, under Wine) makes a
#      key, builds and signs a catalogue in a folder with a Chinese name and brands
#      the zip with another address, a credit and the key; the branded zip, in an
#      empty folder, asks that address, shows the credit, verifies the signature and
#      syncs through the swarm from the web seed, the first server's packages moved
#      into the store beside the game;
#      tarrow-publish.exe serve answers a range to curl and tracks the torrent that
#      build --swarm made, through which aria2c fetches the package; with the
#      package gone from the owner's host, the branded launcher syncs it again from
#      aria2c, another player;
#   6. given a build of the next version, the owner puts its release zip in the
#      folder and publishes with --launcher-package: the branded launcher of step 5
#      answers "是" and is then that version, with its brand, settings and records as
#      they were; its next start has removed the .old files and asks nothing.
#   bash scripts/check-windows-zip.sh [BUILD_DIR] [LINUX_BUILD_DIR] [NEXT_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-windows}")
linux=$(realpath "${2:-build}")
next=${3:+$(realpath "$3")}
zip=$(ls "$build"/tarrow-[0-9]*-win64.zip)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; /usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
source scripts/wine-prefix.sh
mkdir -p "$build/screenshots"

fail() {
  echo "check-windows-zip: $*" >&2
  [ -n "${DISPLAY:-}" ] && xwd -root -silent >"$build/screenshots/check-windows-zip-failure.xwd" 2>/dev/null
  echo "(the screen: $build/screenshots/check-windows-zip-failure.xwd)" >&2
  cat "$work/tarrow.log" >&2 2>/dev/null || true
  exit 1
}
wait_for() { # tenths of a second, command...
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
running() { pgrep -x tarrow.exe >/dev/null; }
ended() { ! running; }
# Answers the server gave for a file of /down/, whatever query the address had.
served_count() { grep -Ec "GET /down/${1//./\\.}(\?[^ ]*)? ${2:-200}" "$work/server.log" || true; }
served() { [ "$(served_count "$1")" -gt 0 ]; }
find_window() { # name pattern; prints the window's id
  local id=""
  for _ in $(seq 100); do
    id=$(xdotool search --name "$1" 2>/dev/null | head -n 1) && [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || fail "no window named $1"
  echo "$id"
}

library=$work/游戏库
mods=$library/common/SCUM/SCUM/Content/Paks/~mods
mkdir -p "$work/app" "$work/server" "$mods" "$library/common/SCUM/SCUM/Binaries/Win64"
touch "$library/common/SCUM/SCUM/Binaries/Win64/SCUM.exe"
# Every name that is not ASCII carries the zip's UTF-8 flag (bit 11), or a Chinese
# Windows shows it in code page 936.
utf8_names() {
  python3 - "$1" <<'PY' || fail "$1: a name without the UTF-8 flag"
import sys, zipfile
bad = [i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist()
       if not i.filename.isascii() and not i.flag_bits & 0x800]
print("\n".join(bad), file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}
utf8_names "$zip"
(cd "$work/app" && unzip -q "$zip")
grep -q "第一次使用" "$work/app/使用说明.txt" || fail "the player's zip has no 使用说明.txt"
# The player chose the library before: the path in the ANSI code page, as the launcher keeps it.
printf 'Z:%s' "${library//\//\\}" | iconv -f UTF-8 -t GBK >"$work/app/settings.txt"

publish=$linux/tools/publish/tarrow-publish
catalogue() { # base url, then the packages
  local base=$1 list="" sep=""
  shift
  for name in "$@"; do
    list+="$sep{\"file\":\"$name.pak\",\"id\":\"$name\",\"name\":\"模组$name\",\"version\":\"1.0\"}"
    sep=","
  done
  echo "[$list]" >"$work/server/tarrow-mods.json"
  "$publish" build "$work/server" --base-url "$base" --out "$work/server/tarrowdemo01.json" >/dev/null
}
for name in a b c; do head -c 300000 /dev/urandom >"$work/server/$name.pak"; done
catalogue http://127.0.0.1:8328/down a b c
"$publish" serve "$work/server" --port 8328 >"$work/server.log" 2>&1 &
wait_for 50 grep -q serving "$work/server.log" || fail "the catalogue server did not start"

export LC_ALL=zh_CN.UTF-8 WINEDEBUG=-all # Wine takes code page 936 from the locale
chinese_locale
windows_fonts_only "$build"
windows_prefix "$work/prefix" "$build"
export DISPLAY=:$((90 + RANDOM % 9))
Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1
# A window manager gives the window the keyboard, as a desktop does.
matchbox-window-manager -use_titlebar no >/dev/null 2>&1 &

start() { # [folder, catalogue file, title]
  local app=${1:-$work/app} file=${2:-tarrowdemo01.json} title=${3:-^Tarrow-SCUM}
  # Only what the zip holds: no WINEPATH, no plugin path.
  (cd "$app" && exec /usr/lib/wine/wine64 tarrow.exe >"$work/tarrow.log" 2>&1) &
  disown $!
  local lines
  lines=$(served_count "$file")
  wait_for 600 eval '[ "$(served_count "'"$file"'")" -gt '"$lines"' ]' ||
    fail "tarrow.exe in $app did not fetch $file"
  window=$(find_window "$title")
  sleep 2 # the list filled
}
keys() { # the window's focus starts on the path line
  xdotool windowfocus --sync "$window"
  for key in "$@"; do
    xdotool key "$key"
    sleep 0.3
  done
}
sync_now() { keys Tab Tab Tab space; }                  # to "一键同步"
download_first_row() { keys Tab Tab Down Up Tab space; } # the list, its first row, the button
answer_success() {
  local dialog
  dialog=$(find_window "^成功$")
  xdotool windowfocus --sync "$dialog" key Return
  wait_for 50 eval '! xdotool search --name "^成功$" >/dev/null 2>&1' || fail "the dialog stayed"
}
close_and_time() {
  xdotool windowfocus "$window"
  local started
  started=$(date +%s%N)
  xdotool key alt+F4
  wait_for 50 ended || wine_hung_in_its_end || fail "tarrow.exe still runs 5 s after its window was closed ($1)"
  echo "tarrow.exe ended $((($(date +%s%N) - started) / 1000000)) ms after its window was closed ($1)"
}
# Wine may hang in a process's end, inside its own ntdll (docs/development.md): the
# program's other threads are gone and the last one waits on a lock forever. That is
# said and the process killed; a program of ours that does not end has its threads.
wine_hung_in_its_end() {
  local pid
  pid=$(pgrep -x tarrow.exe | head -n 1)
  [ -n "$pid" ] && [ "$(ls "/proc/$pid/task" | wc -l)" = 1 ] && grep -q futex "/proc/$pid/wchan" || return 1
  echo "tarrow.exe: Wine hung in the process's end (one thread left, waiting on a lock); killed"
  kill -9 "$pid"
  wait_for 50 ended
}

# 1. First start.
start
echo "tarrow.exe from $(basename "$zip") started in an empty folder and fetched the catalogue"
xwd -root -silent >"$build/screenshots/tarrow-windows.xwd" || true

# 2. A sync that ends, its dialog answered, then the window closed.
sync_now
wait_for 300 eval '[ -f "$mods/a.pak" ] && [ -f "$mods/b.pak" ] && [ -f "$mods/c.pak" ]' ||
  fail "the sync did not install a, b and c"
answer_success
close_and_time "after a sync"

# 3. A sync still transferring when the window is closed.
head -c $((32 << 20)) /dev/urandom >"$work/server/big.pak"
"$linux/bench/link_sim" 8328 10 4 >"$work/link.port" &
wait_for 50 test -s "$work/link.port" || fail "the link simulator did not start"
catalogue "http://127.0.0.1:$(cat "$work/link.port")/down" a b c big
start
sync_now
partial() { compgen -G "$work/app/temp_mod_downloads/*" >/dev/null; }
wait_for 300 partial || fail "the transfer of big.pak did not begin"
sleep 1
close_and_time "during a transfer"
[ ! -e "$mods/big.pak" ] || fail "big.pak was placed although its transfer was cut"
cmp -s "$mods/a.pak" "$work/server/a.pak" || fail "a.pak changed"

# 4. The download button, for the first row.
head -c 300000 /dev/urandom >"$work/server/d.pak"
catalogue http://127.0.0.1:8328/down d a b c big
start
download_first_row
wait_for 300 test -f "$mods/d.pak" || fail "the download button did not install d"
answer_success
close_and_time "after a download"

# 5. A server owner's launcher, made with the released zips alone.
publisher=$work/publisher
mkdir -p "$publisher" "$work/app2" "$work/所有者"
utf8_names "$(ls "$build"/tarrow-publish-*-win64.zip)"
python3 -c 'import sys, zipfile; sys.exit(0 if "使用说明.txt" in zipfile.ZipFile(sys.argv[1]).namelist() else 1)' \
  "$(ls "$build"/tarrow-publish-*-win64.zip)" || fail "the publisher's zip has no 使用说明.txt"
(cd "$publisher" && unzip -q "$(ls "$build"/tarrow-publish-*-win64.zip)")
publish_exe() { (cd "$publisher" && /usr/lib/wine/wine64 tarrow-publish.exe "$@"); }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# Its own bytes: the first server's d.pak sits in the store and would be taken from there.
head -c 300000 /dev/urandom >"$work/所有者/d.pak"
echo '[{"file":"d.pak","id":"d","name":"模组d","version":"1.0"}]' >"$work/所有者/tarrow-mods.json"
publish_exe keygen owner.key >/dev/null || fail "tarrow-publish.exe keygen failed"
[ "$(head -c 3 "$publisher/使用说明.txt" | od -An -tx1 | tr -d ' ')" = efbbbf ] ||
  fail "使用说明.txt is missing from the publisher's zip, or has no byte-order mark"
publish_exe build "$(windows_path "$work/所有者")" --base-url http://127.0.0.1:8328/down --swarm \
  --out "$(windows_path "$work/所有者/owner000001.json")" --sign owner.key >"$work/build.log" ||
  fail "tarrow-publish.exe build --sign failed"
[ -f "$work/所有者/d.pak.torrent" ] || fail "tarrow-publish.exe build --swarm wrote no torrent"
# Its words in UTF-8, Chinese paths included.
iconv -f UTF-8 -t UTF-8 "$work/build.log" >/dev/null && grep -q '所有者' "$work/build.log" ||
  fail "tarrow-publish.exe build did not print its path in UTF-8: $(cat "$work/build.log")"
minisign -Vq -p "$publisher/owner.key.pub" -m "$work/所有者/owner000001.json" ||
  fail "minisign does not verify what tarrow-publish.exe signed"
cp "$work/所有者/"* "$work/server/"
cp "$zip" "$publisher/release.zip"
publish_exe brand release.zip --catalogue-url http://127.0.0.1:8328/down/owner000001.json \
  --builtin-mod-url http://127.0.0.1:8328/down/ownerbuiltin.pak --credit 测试服务器 \
  --public-key owner.key.pub --out branded.zip >"$work/brand.log" || fail "tarrow-publish.exe brand failed"
grep -q "credit: 测试服务器" "$work/brand.log" || fail "brand did not report the credit: $(cat "$work/brand.log")"
utf8_names "$publisher/branded.zip"
(cd "$work/app2" && unzip -q "$publisher/branded.zip")
[ -f "$work/app2/使用说明.txt" ] || fail "the branded zip lost 使用说明.txt"
cp "$work/app/settings.txt" "$work/app2/"
rm -f "$mods/d.pak"
whole=$(served_count d.pak)
start "$work/app2" owner000001.json "^Tarrow-测试服务器-"
served owner000001.json.minisig || fail "the branded launcher did not fetch the signature"
sync_now
wait_for 300 eval 'cmp -s "$mods/d.pak" "$work/所有者/d.pak"' ||
  fail "the branded launcher did not install d from the signed catalogue"
answer_success
# Through the swarm, from the web seed: the signed torrent fetched and the package in ranges.
served d.pak.torrent && [ "$(served_count d.pak 206)" -gt 0 ] && [ "$(served_count d.pak)" = "$whole" ] ||
  fail "the branded launcher did not take d.pak from the web seed in ranges"
# The first server's packages wait in the store beside the game, out of the game's sight.
a_object=$library/common/SCUM/TarrowStore/objects/$(sha256sum "$work/server/a.pak" | cut -d' ' -f1)
[ ! -e "$mods/a.pak" ] && cmp -s "$a_object" "$work/server/a.pak" ||
  fail "the first server's a.pak was not moved from ~mods into the store"
close_and_time "the branded launcher"
echo "the branded zip asked its own address, showed its credit and synced from the signed catalogue"

publish_exe serve "$(windows_path "$work/所有者")" --port 8329 >"$work/serve-win.log" 2>&1 &
wait_for 300 grep -q serving "$work/serve-win.log" || fail "tarrow-publish.exe serve did not start"
[ "$(curl -s -r 100-199 http://127.0.0.1:8329/down/d.pak | cmp - <(tail -c +101 "$work/server/d.pak" | head -c 100) && echo same)" = same ] ||
  fail "tarrow-publish.exe serve did not answer the range"
echo "tarrow-publish.exe serve answered a range"
# The torrent made on Windows: its pieces hashed right (aria2c takes d.pak through it from
# the web seed) and its info-hash tracked by the Windows serve.
info_hash=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["mods"][0]["swarm"]["info_hash"])' \
  "$work/所有者/owner000001.json")
escaped=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(bytes.fromhex(sys.argv[1])))' "$info_hash")
curl -s "http://127.0.0.1:8329/down/announce?info_hash=$escaped&peer_id=-AR1360-abcdefghijkl&port=6881&left=0" |
  grep -q '^d8:completei1e' || fail "tarrow-publish.exe serve did not track the catalogue's torrent"
timeout 60 aria2c --enable-dht=false --bt-enable-lpd=false --enable-peer-exchange=false --seed-time=0 \
  -d "$work/swarm" "$work/所有者/d.pak.torrent" >"$work/aria2.log" 2>&1 &&
  cmp -s "$work/swarm/d.pak" "$work/所有者/d.pak" ||
  fail "aria2c did not fetch d.pak through the torrent tarrow-publish.exe made: $(tail -5 "$work/aria2.log")"
echo "aria2c fetched d.pak through the torrent tarrow-publish.exe made, which its serve tracks"

# From another player alone: aria2c seeds what it fetched, the owner's host no longer
# has d.pak, and the branded launcher syncs it again.
aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
  --listen-port=6991 --seed-ratio=0.0 --check-integrity=true -d "$work/swarm" \
  "$work/所有者/d.pak.torrent" >"$work/aria2-seed.log" 2>&1 &
seeder=$!
rm "$work/server/d.pak" "$mods/d.pak"
rm -f "$library/common/SCUM/TarrowStore/objects/$(sha256sum "$work/所有者/d.pak" | cut -d' ' -f1)"
ranges=$(served_count d.pak 206)
start "$work/app2" owner000001.json "^Tarrow-测试服务器-"
sync_now
wait_for 600 eval 'cmp -s "$mods/d.pak" "$work/所有者/d.pak"' ||
  fail "the branded launcher did not take d.pak from another player: $(tail -5 "$work/aria2-seed.log")"
[ "$(served_count d.pak 206)" = "$ranges" ] || fail "the owner's host still sent d.pak"
answer_success
close_and_time "after a package from another player"
kill $seeder
echo "the branded launcher took d.pak from the web seed, then from another player"

# 6. The launcher updates itself to the next version, in place.
[ -n "$next" ] || { echo "no next version's build given: the self-update is not checked"; exit 0; }
next_zip=$(ls "$next"/tarrow-[0-9]*-win64.zip)
next_version=$(basename "$next_zip" | sed 's/^tarrow-\(.*\)-win64.zip$/\1/')
cp "$next_zip" "$work/所有者/"
publish_exe build "$(windows_path "$work/所有者")" --base-url http://127.0.0.1:8328/down \
  --launcher-package "$(basename "$next_zip")" \
  --out "$(windows_path "$work/所有者/owner000001.json")" --sign owner.key >/dev/null ||
  fail "tarrow-publish.exe build --launcher-package failed"
grep -q "\"launcher_version\": \"$next_version\"" "$work/所有者/owner000001.json" ||
  fail "the catalogue does not name launcher_version $next_version"
cp "$work/所有者/"* "$work/server/"
start "$work/app2" owner000001.json "^Tarrow-测试服务器-"
question=$(find_window "^程序更新$")
# As the check of the new catalogue left them (it keeps the newer signing time).
kept=(settings.txt mod_version.json placed_packages.json catalogue_signed_time.txt)
for file in "${kept[@]}"; do
  [ -f "$work/app2/$file" ] || fail "$file is missing before the update"
  cp "$work/app2/$file" "$work/before-$file"
done
xdotool windowfocus --sync "$question" key Return
# The new program confirms once its window shows and its first check has ended;
# then the old one exits.
new_title="^Tarrow-测试服务器-.版本${next_version//./\\.}.$"
find_window "$new_title" >/dev/null
wait_for 600 eval '[ "$(pgrep -xc tarrow.exe)" = 1 ]' || fail "the old launcher did not exit after the update"
grep -q '"step": "confirmed"' "$work/app2/launcher_update.json" || fail "the update was not confirmed"
served "$(basename "$next_zip")" || fail "the launcher zip was not downloaded"
for file in "${kept[@]}"; do
  cmp -s "$work/app2/$file" "$work/before-$file" || fail "$file changed in the update"
done
echo "the branded launcher updated itself to $next_version in place: its brand, settings and records kept"
window=$(find_window "$new_title")
close_and_time "the updated launcher"
signatures=$(served_count owner000001.json.minisig)
start "$work/app2" owner000001.json "$new_title"
sleep 2
# The release took the branded launcher's key: it checks the signature too.
[ "$(served_count owner000001.json.minisig)" -gt "$signatures" ] ||
  fail "the updated launcher did not fetch the catalogue's signature"
! xdotool search --name "^程序更新$" >/dev/null 2>&1 || fail "the updated launcher offered the update again"
[ -z "$(find "$work/app2" -name '*.old')" ] || fail "the .old files are still there: $(find "$work/app2" -name '*.old')"
[ ! -e "$work/app2/launcher_update.json" ] || fail "the update's journal is still there"
close_and_time "the updated launcher, started again"
echo "its next start removed the old files and offered nothing"
