#!/usr/bin/env bash
# Builds everything (libraries, programs, bench and tests) with
# AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs
# the whole suite there. Any sanitizer report fails the program that made it
# and so its test; the log of the test run is build-asan/logs/ctest.log.
#
#   scripts/test-asan.sh [ctest arguments...]
# JOBS (default: the number of cores) sets the build and test parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
dir=build-asan
mkdir -p "$dir/logs"
start=$(date +%s)

flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
echo "configuring $dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=ON -DSOLVANE_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >"$dir/logs/configure.log" 2>&1
echo "building (-j$jobs)"
if ! cmake --build "$dir" -j"$jobs" >"$dir/logs/build.log" 2>&1; then
  tail -n 40 "$dir/logs/build.log"
  echo "build FAILED"
  exit 1
fi
built=$(date +%s)
echo "built in $((built - start)) s; running the suite"

# Programs under test run with the emulation's preload in front of them, so
# the sanitizer runtime is not the first library: that is expected here.
# Every report ends the program with status 23, which its test sees.
export ASAN_OPTIONS=${ASAN_OPTIONS:-verify_asan_link_order=0:detect_leaks=1:exitcode=23:print_summary=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:exitcode=23}
status=0
ctest --test-dir "$dir" -j"$jobs" --timeout 900 --output-on-failure "$@" >"$dir/logs/ctest.log" 2>&1 || status=1
tail -n 30 "$dir/logs/ctest.log"
reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$dir/logs/ctest.log" || true)
echo "sanitizer reports in the test log: $reports"
echo "total $(( $(date +%s) - start )) s (build $((built - start)) s)"
exit "$status"
