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
#   test-i386.sh [time32|time64 ...]   default: both
# Build folders: build-i386-test-host, build-i386-test-time32, -time64.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(time32 time64)
stage_start=$SECONDS
stage() {
  echo "== i386: $1 ($((SECONDS - stage_start)) s)"
  stage_start=$SECONDS
}

deps=$(scripts/setup-i386.sh | tail -n 1)
lib=$deps/usr/lib/i386-linux-gnu
stage "set-up (qemu-user, i386 libraries, unpacked umockdev)"

# Helpers that need the kernel's own process features, built for this machine.
host=build-i386-test-host
cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=ON -DSOLVANE_BENCHMARKS=OFF \
  -DSOLVANE_TEST_AREAS=haltwatch >/dev/null
cmake --build "$host" -j"$jobs" --target bench_ns_init haltwatch_exit_reporter >"$host/build.log" 2>&1 ||
  { tail -n 30 "$host/build.log"; exit 1; }
stage "host-built helpers (bench_ns_init, haltwatch_exit_reporter)"

# The i386 umockdev preload is found through the library path; amd64
# programs skip the 32-bit folder.
export LD_LIBRARY_PATH=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
status=0
for mode in "${modes[@]}"; do
  dir=build-i386-test-$mode
  flags=""
  [ "$mode" = time64 ] && flags="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSOLVANE_WERROR=ON -DSOLVANE_BENCHMARKS=OFF -DCMAKE_CXX_FLAGS="-m32 $flags" -DCMAKE_C_FLAGS="-m32 $flags" \
    -DSOLVANE_HOST_HELPER_DIR="$root/$host/bin" -DSOLVANE_I386_PKG_CONFIG_PATH="$lib/pkgconfig" >/dev/null
  cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1 || { tail -n 40 "$dir/build.log"; exit 1; }
  stage "built ($mode)"
  if ! (cd "$dir" && ctest -j"$jobs" --timeout 600 --output-on-failure >ctest.log 2>&1); then
    status=1
    grep -E '^[0-9]+% tests passed|\(Failed\)|\(Timeout\)|\(SEGFAULT\)|\(Subprocess aborted\)|Exception' "$dir/ctest.log" || true
    echo "   (full log: $dir/ctest.log)"
  fi
  grep -E '^[0-9]+% tests passed|^Total Test time' "$dir/ctest.log" | sed 's/^/   /'
  stage "tests ($mode)"
done
exit "$status"
