#!/usr/bin/env bash
# Builds everything and runs the tests on the emulated bench.
#
#   scripts/test.sh          the amd64 suite (the fault soak included, at its
#                            short scale), the threaded CAN libraries and
#                            brisk_can_tx under ThreadSanitizer, and every
#                            outside-input parser fuzzed for 10 s
#   scripts/test.sh --all    all of that, and the whole suite three times
#                            more: under AddressSanitizer and UBSan
#                            (scripts/test-asan.sh) and on i386 programs,
#                            with 32-bit and with 64-bit time, through
#                            qemu-user (scripts/test-i386.sh), and the line
#                            PC's package installed, upgraded and purged in
#                            a throwaway Debian 12 root
#                            (scripts/install-test.sh), and every parser
#                            fuzzed for 30 s; what CI runs
#
# The tests mostly wait (on emulated devices, serial lines and timers), so
# SOLVANE_TEST_JOBS tests of a stage run side by side (default 4; 5 in the
# amd64 suite without --all, whose builds alongside are lighter). The
# ThreadSanitizer build, the fuzz run and, with --all, the other builds run
# alongside the test stages at lower priorities, in the order their suites
# run: i386 with 32-bit time, with 64-bit time, the sanitizer build. Under instrumentation or
# emulation a failed test is tried once more; the stage's line names each
# one that passed only then, and so does the closing list.
# Peak memory of every program run: build/peak-memory.txt (amd64) and
# build-i386-test-time32/peak-memory.txt, -time64 (i386).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/progress.sh
all=0
case "${1:-}" in
  --all) all=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--all]" >&2; exit 64 ;;
esac
amd64_jobs=${SOLVANE_TEST_JOBS:-$((all ? 4 : 5))}
export SOLVANE_TEST_JOBS=${SOLVANE_TEST_JOBS:-4}
jobs=$(nproc)

if [ "$all" -eq 1 ]; then
  echo "Test run (--all: amd64, i386 in both time modes, sanitizers): every stage shows one line with the time it took; logs in build/logs/."
else
  echo "Test run (amd64; scripts/test.sh --all adds i386 and the sanitizer suite): every stage shows one line with the time it took; logs in build/logs/."
fi
stage "installing packages (scripts/setup.sh)" setup scripts/setup.sh
if [ "$all" -eq 1 ]; then
  stage "i386: installing qemu-user and the i386 libraries, building the host-built helpers" i386-prepare \
    scripts/test-i386.sh --prepare-only
fi
stage "configuring build/" configure scripts/configure.sh build
stage "building libraries, programs, bench and tests (build/)" build cmake --build build -j"$jobs"

status=0
stage_bg tsan-build 5 "ThreadSanitizer: configuring and building the CAN libraries and brisk_can_tx (build-tsan/)" \
  sh -c "scripts/configure.sh build-tsan -DSOLVANE_TSAN=ON -DSOLVANE_BENCHMARKS=OFF -DSOLVANE_TEST_AREAS=can &&
         cmake --build build-tsan -j$jobs"
mkdir -p build/fuzz
fuzz_seconds=$((all ? 30 : 10))
stage_bg fuzz 5 "Fuzzing every outside-input parser (every target $fuzz_seconds s, AddressSanitizer + UBSan)" \
  scripts/fuzz.sh "$fuzz_seconds" "$PWD/build/fuzz"
if [ "$all" -eq 1 ]; then
  stage_bg i386-time32-build 5 "i386 (32-bit time): building everything" scripts/test-i386.sh --build-only time32
  stage_bg i386-time64-build 10 "i386 (64-bit time): building everything" scripts/test-i386.sh --build-only time64
  stage_bg asan-build 15 "AddressSanitizer + UBSan: building everything (build-asan/)" scripts/test-asan.sh --build-only
  stage_bg install-test 10 "solvane-line-pc: installed, upgraded and purged in a throwaway Debian 12 root" \
    scripts/install-test.sh --built build
fi

export SOLVANE_PEAK_MEMORY_LOG=$PWD/build/peak-memory.txt
: >"$SOLVANE_PEAK_MEMORY_LOG"
ctest_stage "amd64: running the whole suite" ctest-amd64 build -j"$amd64_jobs" --timeout 600 || status=1
unset SOLVANE_PEAK_MEMORY_LOG
if stage_wait tsan-build; then
  ctest_stage "ThreadSanitizer: both CAN library builds and brisk_can_tx" ctest-tsan build-tsan -R 'Tsan\.' \
    -j"$jobs" --timeout 600 || status=1
else
  status=1
fi
if stage_wait fuzz; then
  awk '{ n += $3 } END { print "  fuzzing: " n " executions, no finding" }' build/logs/fuzz.log
else
  echo "fuzzing found a fault or could not build a target (see build/fuzz/)"
  status=1
fi

if [ "$all" -eq 1 ]; then
  stage_wait i386-time32-build || exit 1
  scripts/test-i386.sh --run-only time32 || status=1
  stage_wait i386-time64-build || exit 1
  scripts/test-i386.sh --run-only time64 || status=1
  stage_wait asan-build || exit 1
  scripts/test-asan.sh --run-only || status=1
  stage_wait install-test || status=1
fi

if [ -s "$PROGRESS_RETRIED" ]; then
  echo "Passed only when tried again:"
  sed 's/^/  /' "$PROGRESS_RETRIED"
fi
if [ "$status" -eq 0 ]; then progress_total "all test stages passed"; else progress_total "some test stages FAILED"; fi
progress_counts
exit "$status"
