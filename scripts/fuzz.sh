#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number
# of seconds (default 60), as many at once as there are cores, starting from the
# seed corpora in fuzz/corpus. A crash fails the run and prints the input that
# caused it. FUZZ_SEED fixes
# libFuzzer's random seed (CI sets it, so a run explores the same inputs).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/setup-debian.sh --fuzz
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DTARROW_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
# One target a core at a time: each is single-threaded.
run() { # target, log
  local target=$1 work
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$target/." "$work/"
  echo "== fuzz_$target for ${seconds}s"
  if ! (cd "$work" && "$OLDPWD/build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -seed="${FUZZ_SEED:-0}" \
        -print_final_stats=1 "$work" 2>&1 | tail -n 40); then
    echo "fuzz_$target failed; reproducer:"
    for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do
      [ -f "$crash" ] && { echo "$crash"; xxd "$crash" | head -n 20; }
    done
    return 1
  fi
  rm -rf "$work"
}
targets=(catalogue records version file_name index fine signature release placed byteranges keyvalues
  announce)
logs=$(mktemp -d)
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  (if run "$target" >"$logs/$target.log" 2>&1; then echo 0; else echo 1; fi >"$logs/$target.status") &
done
wait
failed=0
for target in "${targets[@]}"; do
  cat "$logs/$target.log"
  [ "$(cat "$logs/$target.status")" = 0 ] || failed=1
done
rm -rf "$logs"
exit $failed
