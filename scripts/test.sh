#!/usr/bin/env bash
# Builds everything and runs every test on the emulated bench, then the
# event-driven CAN library's tests again under ThreadSanitizer, then the
# whole suite again with programs, bench and tests built for the unit's i386
# (32- and 64-bit time, scripts/test-i386.sh); fuzzes every parser that
# outside input reaches for a bounded time (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/progress.sh
echo "Test run: every stage shows one line with the time it took; logs in build/logs/."
stage "installing packages (scripts/setup.sh)" setup scripts/setup.sh
stage "configuring build/" configure \
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=ON
stage "building libraries, programs, bench and tests (build/)" build cmake --build build -j"$(nproc)"

stage "configuring the ThreadSanitizer build of the event-driven CAN library" tsan-configure \
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=ON -DSOLVANE_TSAN=ON \
  -DSOLVANE_TEST_AREAS=can
stage "building it" tsan-build cmake --build build-tsan --target can_event_tsan_bench_test -j"$(nproc)"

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
ctest_stage "amd64: running the whole suite" ctest-amd64 build -j"$(nproc)" --timeout 600 || status=1
ctest_stage "ThreadSanitizer: the event-driven CAN tests" ctest-tsan build-tsan -R '^CanEventTsan\.' \
  -j"$(nproc)" --timeout 600 || status=1
scripts/test-i386.sh || status=1
if [ "$status" -eq 0 ]; then progress_total "all test stages passed"; else progress_total "some test stages FAILED"; fi
progress_counts
exit "$status"
