#!/usr/bin/env bash
# Configures and builds the suite, its tests and the bench into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=ON "$@" >/dev/null
cmake --build build -j"$(nproc)"
