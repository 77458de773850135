#!/usr/bin/env bash
# Configures and builds the suite, its tests and the bench into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/configure.sh build "$@" >/dev/null
cmake --build build -j"$(nproc)"
