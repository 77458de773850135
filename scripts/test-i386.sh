#!/usr/bin/env bash
# Builds the libraries, programs, bench and tests for the unit's processor
# (i386), with 32-bit and with 64-bit time, warnings as errors, and runs the
# whole test suite on them: every program under test, the bench and the
# tests are i386 (run through qemu-user where the kernel does not run i386
# programs). Only the namespace's first process and the subreaper that
# reports a daemon's exit status are built for this machine: qemu-user
# refuses a child subreaper and gives a fresh PID namespace an extra thread
# that takes PID 2.
#
#   test-i386.sh [--prepare-only|--build-only|--run-only] [time32|time64 ...]
# Modes default to both. --prepare-only installs what is needed and builds
# the host-built helpers, --build-only builds the modes' folders (once
# prepared), --run-only runs their suites; without one, all three.
# Build folders: build-i386-test-host, build-i386-test-time32, -time64.
# SOLVANE_TEST_JOBS (default 4) tests run side by side. Under emulation a
# test that fails is tried once more; the stage's line names every test that
# passed only then.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PROGRESS_LOGS=${PROGRESS_LOGS:-$root/build-i386-test-logs}
source scripts/progress.sh
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))
# The tests mostly wait (on emulated devices, serial lines and timers), so
# more of them run side by side than there are cores.
test_jobs=${SOLVANE_TEST_JOBS:-4}
phase=$(phase_of "${1:-}")
[ "$phase" = all ] || shift
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(time32 time64)
deps=$root/build-i386-test-deps/umockdev
lib=$deps/usr/lib/i386-linux-gnu
host=build-i386-test-host

if [ "$phase" = all ] || [ "$phase" = prepare ]; then
  stage "i386: installing qemu-user, the i386 libraries and the unpacked umockdev" setup-i386 \
    scripts/setup-i386.sh
  # Helpers that need the kernel's own process features, built for this machine.
  stage "i386: configuring the host-built helpers" i386-host-configure \
    cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=ON -DSOLVANE_BENCHMARKS=OFF \
    -DSOLVANE_TEST_AREAS=haltwatch
  stage "i386: building the host-built helpers (bench_ns_init, haltwatch_exit_reporter, bench_ioctl_time64)" i386-host-build \
    cmake --build "$host" -j"$jobs" --target bench_ns_init haltwatch_exit_reporter bench_ioctl_time64
fi
[ "$phase" = prepare ] && exit 0

# The i386 umockdev preload is found through the library path; amd64
# programs skip the 32-bit folder.
lib_path=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
status=0
for mode in "${modes[@]}"; do
  dir=build-i386-test-$mode
  flags=""
  [ "$mode" = time64 ] && flags="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
  # The bench's ioctl preload (bench/ioctl_time64.c) is found by name: the
  # i386 one and the machine's twin.
  export LD_LIBRARY_PATH=$lib_path:$root/$dir/bin:$root/$host/bin
  if [ "$phase" = all ] || [ "$phase" = build ]; then
    stage "i386 ($mode): configuring" "i386-$mode-configure" \
      cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DSOLVANE_WERROR=ON -DSOLVANE_BENCHMARKS=OFF -DCMAKE_CXX_FLAGS="-m32 $flags" -DCMAKE_C_FLAGS="-m32 $flags" \
      -DSOLVANE_HOST_HELPER_DIR="$root/$host/bin" -DSOLVANE_I386_PKG_CONFIG_PATH="$lib/pkgconfig"
    stage "i386 ($mode): building libraries, programs, bench and tests" "i386-$mode-build" \
      cmake --build "$dir" -j"$jobs"
  fi
  if [ "$phase" = all ] || [ "$phase" = run ]; then
    # Peak memory of every program run (qemu's, with the program in it).
    export SOLVANE_PEAK_MEMORY_LOG=$root/$dir/peak-memory.txt
    : >"$SOLVANE_PEAK_MEMORY_LOG"
    ctest_stage "i386 ($mode): running the whole suite" "ctest-i386-$mode" "$dir" -j"$test_jobs" --timeout 600 \
      --repeat until-pass:2 || status=1
  fi
done
exit "$status"
