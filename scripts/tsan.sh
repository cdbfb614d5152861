#!/usr/bin/env bash
# Builds the engine and model tests with ThreadSanitizer (clang, headless) and runs the tests where
# the audio thread, the render and merge workers and the message thread meet. Not part of CI: the
# build alone takes longer than CI's time allows. Any report fails the run.
#   scripts/tsan.sh [extra gtest filter]
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${JOBS:-3}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVOCALITH_SANITIZE_THREAD=ON -DVOCALITH_HEADLESS_ONLY=ON -DVOCALITH_WERROR=ON \
  -DVOCALITH_BUILD_BENCHMARKS=OFF >/dev/null || exit 1
cmake --build build-tsan -j "$jobs" --target vocalith_tests_engine vocalith_tests_model || exit 1

export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$root/tools/sanitizers/tsan.supp"
# Left out: tests that measure memory or refuse allocations, which the runtime's own allocator and
# shadow memory make meaningless here, and one that forks a child once threads run, which the
# runtime refuses ("starting new threads after multi-threaded fork is not supported").
leftOut="*ResidentSize*:*CopiesTheTakeOnlyOnce*:*WithoutBigAllocations*:*PeakMemory*:*AnAllocationFailure*:*OutOfMemory*"
leftOut="$leftOut:*AnOpenHandsBackWhatALiveWorkerFreedBeforeItReadsTheTake*"
filter="${1:-EditorController*:IncrementalSynthesizer*:*PlayingWhileEditing*:AudioEngine*:Vocoder*}"
status=0
DISPLAY= build-tsan/bin/vocalith_tests_engine --gtest_filter="$filter-$leftOut" || status=1
DISPLAY= build-tsan/bin/vocalith_tests_model --gtest_filter="-$leftOut" || status=1
exit $status
