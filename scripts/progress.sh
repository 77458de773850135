# Progress lines for the project's scripts (sourced): one line per stage,
# "[m:ss] what ... done (N s)", the first half printed when the stage
# starts, so a new user sees at once what is going on. A stage's own output
# goes to $PROGRESS_LOGS/<name>.log (default build/logs) and is shown (its
# end) only when it fails.
#
#   stage WHAT LOG COMMAND [ARGS...]   run COMMAND quietly as one stage
#   begin WHAT / finish [NOTE]         a stage whose output is the script's own
#   progress_total                     the closing line with the whole time
# The clock is shared with the scripts this one starts (PROGRESS_START).
_now() { date +%s; }
if [ -z "${PROGRESS_START:-}" ]; then
  export PROGRESS_START=$(_now)
  # Tests passed and failed in every ctest stage of the run, one line each.
  export PROGRESS_COUNTS=${PROGRESS_LOGS:-$PWD/build/logs}/test-counts
  mkdir -p "$(dirname "$PROGRESS_COUNTS")"
  : >"$PROGRESS_COUNTS"
fi
_progress_t0=$PROGRESS_START
_stage_t0=$(_now)
PROGRESS_LOGS=${PROGRESS_LOGS:-$PWD/build/logs}
mkdir -p "$PROGRESS_LOGS"

begin() {
  local t=$(($(_now) - _progress_t0))
  printf '[%d:%02d] %s ... ' $((t / 60)) $((t % 60)) "$1"
  _stage_t0=$(_now)
}

finish() {
  echo "${1:-done} ($(($(_now) - _stage_t0)) s)"
}

stage() {
  local what=$1 log=$PROGRESS_LOGS/$2.log
  shift 2
  begin "$what"
  if ! "$@" >"$log" 2>&1; then
    echo "FAILED ($(($(_now) - _stage_t0)) s)"
    tail -n 40 "$log"
    echo "(full log: $log)"
    return 1
  fi
  finish
}

progress_total() {
  local t=$(($(_now) - _progress_t0))
  echo "[$((t / 60)):$(printf '%02d' $((t % 60)))] ${1:-finished}"
}

# ctest_stage WHAT LOG DIR [CTEST ARGS...]: runs ctest in DIR as one stage;
# the line ends with the count of tests; failures are listed after it.
ctest_stage() {
  local what=$1 log=$PROGRESS_LOGS/$2.log dir=$3
  shift 3
  begin "$what"
  local rc=0
  (cd "$dir" && ctest --output-on-failure "$@") >"$log" 2>&1 || rc=$?
  local summary
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  if [ -n "$summary" ]; then
    # "100% tests passed, 0 tests failed out of 306"
    local failed total
    failed=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
    total=$(echo "$summary" | sed -E 's/.* tests failed out of ([0-9]+).*/\1/')
    echo "$((total - failed)) $failed" >>"$PROGRESS_COUNTS"
  fi
  if [ "$rc" -ne 0 ]; then
    echo "FAILED: ${summary:-ctest ended with status $rc} ($(($(_now) - _stage_t0)) s)"
    sed -n '/The following tests FAILED/,$p' "$log" | head -n 40
    echo "(full log: $log)"
    return 1
  fi
  finish "${summary:-done}"
}

# progress_counts: the plain closing line "N passed, N failed" over every
# ctest stage of the run.
progress_counts() {
  awk '{ p += $1; f += $2 } END { printf "%d passed, %d failed\n", p, f }' "$PROGRESS_COUNTS"
}
