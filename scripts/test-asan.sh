#!/usr/bin/env bash
# Builds everything (libraries, programs, bench and tests) with
# AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/
# (-DSOLVANE_ASAN=ON; -O1 with line tables, as sanitizer builds usually are:
# 40 % less compile time than -O2) and runs the whole suite there.
#
# A sanitizer report ends the process that made it (status 23), so its test
# fails; the bench also fails a test whose program under test, or a daemon
# it left running, made a report: the bench gives every run a report folder
# (SOLVANE_SANITIZER_LOG, taken up by the programs themselves once started,
# see cmake/asan_defaults.cpp) and shows what it finds there, also the
# report of a daemon whose error output is /dev/null. The run fails on any
# failed test and on any report in the logs of the build and of the suite;
# the reports are shown. (log_path in ASAN_OPTIONS cannot be used: the
# sanitizer runtime takes it up while it starts, before the emulation's
# preload library, which is loaded first, is ready, and the program crashes.)
#
# Suppressions (scripts/sanitizer/*.supp) are only for faults inside the
# outside libraries (GLib, umockdev, libusb); each says which and why.
#
#   scripts/test-asan.sh [--build-only|--run-only] [ctest arguments...]
# JOBS (default: at most 2) sets the build parallelism, SOLVANE_TEST_JOBS
# (default 4) the number of tests run side by side. A test that fails is
# tried once more (the instrumented programs are slower): the stage's line
# names every test that passed only then. Logs: build-asan/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build-asan
PROGRESS_LOGS=$root/$dir/logs
source scripts/progress.sh
jobs=${JOBS:-$(( $(nproc) < 2 ? $(nproc) : 2 ))}
test_jobs=${SOLVANE_TEST_JOBS:-4}
phase=$(phase_of "${1:-}")
[ "$phase" = all ] || shift

supp=$root/scripts/sanitizer
# verify_asan_link_order=0: the bench puts the emulation's preload library
# in front of every program under test and of the tests themselves (also
# built into the programs, see cmake/asan_defaults.cpp, so that the test
# discovery of the build runs too).
export ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=1:exitcode=23"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=23:suppressions=$supp/ubsan.supp"

if [ "$phase" != run ]; then
  stage "AddressSanitizer + UBSan: configuring $dir" asan-configure \
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DSOLVANE_WERROR=ON -DSOLVANE_BENCHMARKS=OFF -DSOLVANE_ASAN=ON
  stage "AddressSanitizer + UBSan: building libraries, programs, bench and tests" asan-build \
    cmake --build "$dir" -j"$jobs"
fi
[ "$phase" = build ] && exit 0

status=0
ctest_stage "AddressSanitizer + UBSan: running the whole suite" ctest-asan "$dir" -j"$test_jobs" --timeout 900 \
  --repeat until-pass:2 "$@" || status=1

begin "AddressSanitizer + UBSan: reports in the logs"
marks='ERROR: (AddressSanitizer|LeakSanitizer)|runtime error: |SUMMARY: UndefinedBehaviorSanitizer'
logs=("$PROGRESS_LOGS/asan-build.log" "$PROGRESS_LOGS/ctest-asan.log")
count=$(cat "${logs[@]}" 2>/dev/null | grep -cE "$marks" || true)
if [ "$count" -eq 0 ]; then
  finish "none"
else
  echo "FAILED: $count report line(s)"
  grep -hE -A 25 "$marks" "${logs[@]}" | head -n 120
  status=1
fi
exit "$status"
