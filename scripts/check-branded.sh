#!/usr/bin/env bash
# A server owner's Linux launcher: the built program branded with tarrow-publish
# (another address, a credit, a key), started from an empty folder under Xvfb,
# asks the branded address, verifies the signed catalogue, and titles its window
# with the credit.
#   bash scripts/check-branded.sh [LINUX_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
linux=$(realpath "${1:-build}")
bash scripts/setup-debian.sh --windows # xdotool
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
fail() {
  echo "check-branded: $*" >&2
  cat "$work/server.log" >&2 || true
  exit 1
}
publish=$linux/tools/publish/tarrow-publish
mkdir -p "$work/server" "$work/app"
head -c 200000 /dev/urandom >"$work/server/a.pak"
echo '[{"file":"a.pak","id":"a","name":"模组a","version":"1.0"}]' >"$work/server/tarrow-mods.json"
"$publish" keygen "$work/owner.key" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$publish" build "$work/server" --base-url "http://127.0.0.1:$port/down" \
  --out "$work/server/branded0001.json" --sign "$work/owner.key" >/dev/null
"$publish" brand "$linux/src/tarrow" --catalogue-url "http://127.0.0.1:$port/down/branded0001.json" \
  --builtin-mod-url "http://127.0.0.1:$port/down/builtin.pak" --credit 测试服务器 \
  --public-key "$work/owner.key.pub" --out "$work/app/tarrow" >/dev/null
cmp -s "$linux/src/tarrow" "$work/app/tarrow" && fail "the branded program is the built one"
"$publish" serve "$work/server" --port "$port" >"$work/server.log" 2>&1 &
export DISPLAY=:$((80 + RANDOM % 9))
Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1
(cd "$work/app" && exec ./tarrow >"$work/tarrow.log" 2>&1) &
for _ in $(seq 100); do
  grep -Eq "GET /down/branded0001\.json\.minisig(\?[^ ]*)? 200" "$work/server.log" && break
  sleep 0.1
done
grep -Eq "GET /down/branded0001\.json(\?[^ ]*)? 200" "$work/server.log" || fail "the branded address was not asked"
grep -Eq "GET /down/branded0001\.json\.minisig(\?[^ ]*)? 200" "$work/server.log" || fail "no signature was asked"
window=""
for _ in $(seq 100); do
  window=$(xdotool search --name "^Tarrow-测试服务器-\(版本" 2>/dev/null | head -n 1) && [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window titled with the credit"
sleep 1
grep -q "云端配置解析失败" "$work/tarrow.log" && fail "the signed catalogue was refused: $(cat "$work/tarrow.log")"
echo "the branded Linux launcher asked its own address, verified the signature and showed its credit"
