#!/usr/bin/env bash
# Builds the test programs a second time with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them; any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
# -O1 and line tables only: quick to build, still readable stacks.
flags="-O1 -g1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-sanitized -DCMAKE_BUILD_TYPE=None -DTARROW_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-sanitized -j"$(nproc)"
# Freed memory is filled, so that a use after free inside Qt's own code (which is
# not instrumented) fails too. The test programs end with _exit: no leak pass.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=0:max_free_fill_size=65536:free_fill_byte=165
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build-sanitized --output-on-failure
