#!/usr/bin/env bash
# The main job on the emulated bench: start an emulated Solvane unit and run
# the suite's programs against it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
bin=build/bin
samples=$PWD/bench/samples

echo "== 1. The unit's USB functions, as a program on the unit sees them"
"$bin/bench_unit"

echo
echo "== 2. Firmware update of co-processor 1 from $samples/sample.h86"
echo "   (version before, prepare, update with its 10-second pause, version after)"
"$bin/loadtool_demo" "$samples/sample.h86"

echo
echo "== 3. CAN messages of $samples/messages.txt sent on channel 0; an echo node answers"
"$bin/bench_unit" --can-echo -- brisk_can_tx "$samples/messages.txt" -0 -q
