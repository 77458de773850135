#!/usr/bin/env bash
# The main job on the emulated bench: start an emulated Solvane unit and run
# the suite's programs against it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
bin=build/bin

echo "== The unit's USB functions, as a program on the unit sees them"
"$bin/bench_unit"
