#!/usr/bin/env bash
# Builds the gateway and its whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs every test there.
# Too slow for CI (a full build takes about 40 minutes of CPU), so it is run
# by hand before each submission. Arguments go to ctest (e.g. -R test_tools).
# JOBS (default 1) and NICE (default 19) keep it from starving a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-1}
NICE=${NICE:-19}
scripts/install-deps.sh --test
[[ -d tests/peers/node_modules ]] || (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)

san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVG_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$san" -DCMAKE_C_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
nice -n "$NICE" cmake --build build-asan -j"$JOBS"

# Every finding stops the program that made it, so the test that ran it fails.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
cd build-asan
nice -n "$NICE" ctest --output-on-failure -j"$JOBS" --timeout 900 "$@"
