#!/usr/bin/env bash
# Fault soak: the long runs of tests/soak at full scale (or at the test
# suite's short scale with "short"), one after the other, with the figures
# of each scenario (counts, time, open descriptors and VmRSS of the program
# under test at the start and the end) collected in <build>/soak/figures.txt.
#
#   scripts/soak.sh [full|short] [build folder, default build-soak]
#
# Order: image transfers, CAN (both library builds), seat-switch monitor and
# halt daemon, bench_check's tested unit and relay. SOLVANE_SOAK_SEED replays
# the random choices of an earlier run (each scenario prints its seed).
set -euo pipefail
cd "$(dirname "$0")/.."
scale="${1:-full}"
build="${2:-build-soak}"
case "$scale" in
  full) export SOLVANE_SOAK_SCALE=full ;;
  short) export SOLVANE_SOAK_SCALE=short ;;
  *) echo "usage: $0 [full|short] [build folder]" >&2; exit 64 ;;
esac
targets=(loadtool_soak_test can_soak_test usb_daemons_soak_test selftest_soak_test)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=ON -DSOLVANE_BENCHMARKS=OFF
fi
cmake --build "$build" -j2 --target "${targets[@]}"
mkdir -p "$build/soak"
figures="$build/soak/figures.txt"
: > "$figures"
status=0
for t in "${targets[@]}"; do
  log="$build/soak/$t.log"
  echo "== $t ($scale)"
  start=$(date +%s)
  if "$build/bin/$t" > "$log" 2>&1; then result=passed; else result=FAILED; status=1; fi
  echo "   $result in $(( $(date +%s) - start )) s (log: $log)"
  grep '^SOAK ' "$log" | tee -a "$figures" | sed 's/^/   /' || true
  if [ "$result" = FAILED ]; then grep -E 'Failure|error:|FAILED' "$log" | head -n 20 | sed 's/^/   /'; fi
done
echo "figures: $figures"
exit $status
