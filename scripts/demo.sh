#!/usr/bin/env bash
# The main job on the emulated bench: start emulated Solvane units and run
# the suite's programs against them, ending with a whole production test on
# two units.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/progress.sh
echo "Demo: every stage shows one line with the time it took; logs in build/logs/."
stage "installing packages (scripts/setup.sh)" setup scripts/setup.sh
stage "configuring build/" configure scripts/configure.sh build
stage "building the programs, the emulated bench and the demo drivers (build/, target demo)" build \
  cmake --build build -j"$(nproc)" --target demo
# part N: the closing line of the previous part with its time, then the
# header of the next.
_part_t0=0
part() {
  if [ "$_part_t0" -ne 0 ]; then echo "   (took $(($(date +%s) - _part_t0)) s)"; echo; fi
  _part_t0=$(date +%s)
  local t=$((_part_t0 - PROGRESS_START))
  printf '[%d:%02d] == %s\n' $((t / 60)) $((t % 60)) "$1"
}
bin=build/bin
samples=$PWD/bench/samples

part "1. The unit's USB functions, as a program on the unit sees them"
"$bin/bench_unit"

part "2. Firmware update of co-processor 1 from $samples/sample.h86"
echo "   (version before, prepare, update with its 10-second pause, version after)"
"$bin/loadtool_demo" "$samples/sample.h86"

part "3. CAN messages of $samples/messages.txt sent on channel 0; an echo node answers"
"$bin/bench_unit" --can-echo -- brisk_can_tx "$samples/messages.txt" -0 -q

part "4. A whole production test on two emulated units, driven from the line PC"
echo "   (a Golden unit runs the Golden relay daemon, a tested unit the tested-unit daemon,"
echo "    wired as on the line; bench_check_host on the Golden unit's console shows every"
echo "    verdict as it comes, writes the test record into $PWD/records and stores the run in"
echo "    the line's database $PWD/records/line.db; then the unit's history and the yield from there)"
"$bin/host_line_demo" "$PWD/records"
part_end() { echo "   (took $(($(date +%s) - _part_t0)) s)"; }
part_end
progress_total "demo finished"
