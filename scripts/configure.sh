#!/usr/bin/env bash
# Configures build/ (or the folder given) the one way the test command, the
# demo and scripts/build.sh share, so that each reuses what the others built:
# optimised, warnings as errors, debug information as line tables only (a
# third of the compile time of full debug information).
#
#   scripts/configure.sh [build folder] [more cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
exec cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DSOLVANE_WERROR=ON "$@"
