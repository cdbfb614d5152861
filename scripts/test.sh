#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the GCC build (headless tests with
# DISPLAY unset, display tests under Xvfb) and a clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer (headless tests and the fuzz runs).
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh || exit 1

jobs="$(nproc)"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CTEST_OUTPUT_ON_FAILURE=1

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOCALITH_WERROR=ON >/dev/null || exit 1
cmake --build build -j "$jobs" || exit 1

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVOCALITH_SANITIZE=ON -DVOCALITH_HEADLESS_ONLY=ON -DVOCALITH_WERROR=ON >/dev/null || exit 1
cmake --build build-asan -j "$jobs" || exit 1

status=0
xvfb-run -a -s "-screen 0 1280x800x24" ctest --test-dir build -j "$jobs" || status=1

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tools/sanitizers/lsan.supp:print_suppressions=0"
ctest --test-dir build-asan -j "$jobs" || status=1

exit $status
