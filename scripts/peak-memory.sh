#!/usr/bin/env bash
# Peak resident memory of every program that the bench ran, from the file
# that the bench writes when SOLVANE_PEAK_MEMORY_LOG names it (one line per
# process: name, peak KiB, test program). Prints, for each of the project's
# programs, the largest peak over all its runs, the number of runs and the
# test program of the largest. Names of 15 characters and more are the
# kernel's shortened command names and are matched by their start.
# Under qemu-user the figure is the emulator's with the program in it.
#
#   peak-memory.sh FILE
set -euo pipefail
awk '
BEGIN {
  n = split("SolvaneLoadTool brisk_can_tx slv_seatswitch slv_haltwatch bench_check bench_check_golden " \
            "bench_check_relay bench_check_tested bench_check_host", names, " ")
}
{
  prog = ""
  for (i = 1; i <= n; i++)
    if ($1 == names[i] || (length($1) >= 15 && index(names[i], $1) == 1)) prog = names[i]
  if (prog == "") next
  runs[prog]++
  if ($2 + 0 > peak[prog]) { peak[prog] = $2 + 0; where[prog] = $3 }
}
END {
  for (i = 1; i <= n; i++) {
    p = names[i]
    if (p in runs) printf "%-20s %8d KiB  (%d runs, largest in %s)\n", p, peak[p], runs[p], where[p]
    else printf "%-20s %8s      (not run)\n", p, "-"
  }
}' "$1"
