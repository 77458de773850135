#!/usr/bin/env bash
# Builds everything and runs every test on the emulated bench (the fault
# soak included, at its short scale); builds the programs for the unit's i386
# (32- and 64-bit time); runs the threaded CAN libraries and brisk_can_tx
# under ThreadSanitizer; fuzzes every outside-input parser for a bounded time.
# Peak memory of every program run: build/peak-memory.txt.
#
# On request, two longer stages (each about as long as all of the above):
#   SOLVANE_I386_SUITE=1  the whole suite on i386 programs, both time modes
#                         (scripts/test-i386.sh, through qemu-user);
#   SOLVANE_ASAN_SUITE=1  the whole suite under AddressSanitizer and UBSan
#                         (scripts/test-asan.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/progress.sh
echo "Test run: every stage shows one line with the time it took; logs in build/logs/."
stage "installing packages (scripts/setup.sh)" setup scripts/setup.sh
stage "configuring build/" configure \
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=ON
stage "building libraries, programs, bench and tests (build/)" build cmake --build build -j"$(nproc)"

if [ "${SOLVANE_I386_SUITE:-0}" != 1 ]; then
  stage "building the programs for the unit's i386 (32- and 64-bit time)" build-i386 scripts/build-i386.sh
fi

stage "configuring the ThreadSanitizer build of the CAN libraries and brisk_can_tx" tsan-configure \
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=ON -DSOLVANE_TSAN=ON \
  -DSOLVANE_BENCHMARKS=OFF -DSOLVANE_TEST_AREAS=can
stage "building it" tsan-build cmake --build build-tsan -j"$(nproc)"

begin "Fuzzing every outside-input parser (5 targets, 30 s each, AddressSanitizer + UBSan)"
mkdir -p build/fuzz
if ! scripts/fuzz.sh 30 "$PWD/build/fuzz" > build/fuzz/summary.txt 2>&1; then
  echo "FAILED"
  tail -n 60 build/fuzz/summary.txt
  echo "fuzzing found a fault (see build/fuzz/)"
  exit 1
fi
finish "$(awk '{ n += $3 } END { print n " executions" }' build/fuzz/summary.txt)"

status=0
export SOLVANE_PEAK_MEMORY_LOG=$PWD/build/peak-memory.txt
: >"$SOLVANE_PEAK_MEMORY_LOG"
ctest_stage "amd64: running the whole suite" ctest-amd64 build -j"$(nproc)" --timeout 600 || status=1
ctest_stage "ThreadSanitizer: both CAN library builds and brisk_can_tx" ctest-tsan build-tsan -R 'Tsan\.' \
  -j"$(nproc)" --timeout 600 || status=1
unset SOLVANE_PEAK_MEMORY_LOG
if [ "${SOLVANE_I386_SUITE:-0}" = 1 ]; then
  scripts/test-i386.sh time32 time64 || status=1
fi
if [ "${SOLVANE_ASAN_SUITE:-0}" = 1 ]; then
  scripts/test-asan.sh || status=1
fi
if [ "$status" -eq 0 ]; then progress_total "all test stages passed"; else progress_total "some test stages FAILED"; fi
progress_counts
exit "$status"
