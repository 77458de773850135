#!/usr/bin/env bash
# Builds everything (also for the unit's i386) and runs every test on the
# emulated bench, then the
# event-driven CAN library's tests again under ThreadSanitizer; fuzzes the
# message description parser, the self-test tool's text readers and its
# link's message extraction for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh

echo "== The programs built for the unit's processor (i386)"
scripts/build-i386.sh

echo "== ThreadSanitizer build of the event-driven CAN library"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=ON -DSOLVANE_TSAN=ON \
  -DSOLVANE_TEST_AREAS=can >/dev/null
cmake --build build-tsan --target can_event_tsan_bench_test -j"$(nproc)"

echo "== Fuzzing the message description parser (60 s, AddressSanitizer + UBSan)"
mkdir -p build/fuzz
if ! tests/can_tx/fuzz/run_fuzz.sh 60 "$PWD/build/fuzz" > build/fuzz/log.txt 2>&1; then
  tail -n 40 build/fuzz/log.txt
  echo "fuzzing found a fault (see build/fuzz/)"
  exit 1
fi
grep -E '^stat::number_of_executed_units' build/fuzz/log.txt || true

echo "== Fuzzing the self-test tool's text readers (30 s, AddressSanitizer + UBSan)"
mkdir -p build/fuzz-selftest-text
if ! tests/selftest_reads/fuzz/run_fuzz.sh 30 "$PWD/build/fuzz-selftest-text" > build/fuzz-selftest-text/log.txt 2>&1; then
  tail -n 40 build/fuzz-selftest-text/log.txt
  echo "fuzzing found a fault (see build/fuzz-selftest-text/)"
  exit 1
fi
grep -E '^stat::number_of_executed_units' build/fuzz-selftest-text/log.txt || true

echo "== Fuzzing the self-test link's message extraction (30 s, AddressSanitizer + UBSan)"
mkdir -p build/fuzz-selftest-link
if ! tests/selftest_link/fuzz/run_fuzz.sh 30 "$PWD/build/fuzz-selftest-link" > build/fuzz-selftest-link/log.txt 2>&1; then
  tail -n 40 build/fuzz-selftest-link/log.txt
  echo "fuzzing found a fault (see build/fuzz-selftest-link/)"
  exit 1
fi
grep -E '^stat::number_of_executed_units' build/fuzz-selftest-link/log.txt || true

echo "== Tests"
cd build
ctest -j"$(nproc)" --output-on-failure --timeout 600
cd ../build-tsan
ctest -R '^CanEventTsan\.' -j"$(nproc)" --output-on-failure --timeout 600
