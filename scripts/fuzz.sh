#!/usr/bin/env bash
# Runs every fuzz target of the suite (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer), each for a bounded time, and prints one line
# per target with its executions. Exits non-zero when a target cannot be
# built or finds a fault (its input and log stay in the work directory).
#
#   scripts/fuzz.sh [seconds per target] [work directory]
# Defaults: 30 seconds, build/fuzz. With FUZZ_RUNS set, a target also stops
# after that many executions (whichever comes first).
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
work=${2:-$PWD/build/fuzz}
mkdir -p "$work"

# name, script
targets=(
  "can_tx_parser       tests/can_tx/fuzz/run_fuzz.sh"
  "selftest_text       tests/selftest_reads/fuzz/run_fuzz.sh"
  "selftest_extract    tests/selftest_link/fuzz/run_fuzz.sh"
  "loadtool_image      tests/loadtool/fuzz/run_fuzz.sh"
  "host_run_log        tests/host/fuzz/run_fuzz.sh"
  "host_stream         tests/host/fuzz/stream/run_fuzz.sh"
  "host_config         tests/host/fuzz/config/run_fuzz.sh"
)

# Build them all first, two at a time.
pids=()
for t in "${targets[@]}"; do
  read -r name script <<<"$t"
  mkdir -p "$work/$name"
  "$script" 0 "$work/$name" -build-only >"$work/$name/build.txt" 2>&1 &
  pids+=($!)
  if [ "${#pids[@]}" -ge 2 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
wait

status=0
for t in "${targets[@]}"; do
  read -r name script <<<"$t"
  log="$work/$name/log.txt"
  start=$(date +%s)
  if FUZZ_PREBUILT=1 "$script" "$seconds" "$work/$name" >"$log" 2>&1; then
    verdict="ok"
  else
    verdict="FAULT"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf '%-18s %-6s %12s executions %5d s\n' "$name" "$verdict" "${runs:-?}" "$(( $(date +%s) - start ))"
  if [ "$verdict" != ok ]; then
    tail -n 30 "$log"
    ls "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* "$work/$name"/oom-* 2>/dev/null
  fi
done
exit "$status"
