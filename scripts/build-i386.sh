#!/usr/bin/env bash
# Builds the suite's libraries and programs for the unit's processor (i386),
# with 32-bit and with 64-bit time, warnings as errors. The programs are
# only compiled here: this machine does not run i386 binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --i386
for mode in time32 time64; do
  flags=""
  [ "$mode" = time64 ] && flags="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
  cmake -S . -B "build-i386-$mode" -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake -DSOLVANE_TESTS=OFF \
    -DSOLVANE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-m32 $flags" -DCMAKE_C_FLAGS="-m32 $flags" >/dev/null
  cmake --build "build-i386-$mode" -j"$(nproc)" >/dev/null
  echo "i386 build ($mode): $(cd "build-i386-$mode/bin" && ls | tr '\n' ' ')"
done
