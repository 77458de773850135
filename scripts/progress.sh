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
_progress_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${PROGRESS_START:-}" ]; then
  export PROGRESS_START=$(_now)
  # Tests passed and failed in every ctest stage of the run, one line each.
  export PROGRESS_COUNTS=${PROGRESS_LOGS:-$PWD/build/logs}/test-counts
  # Tests that passed only when tried again, one line each.
  export PROGRESS_RETRIED=${PROGRESS_LOGS:-$PWD/build/logs}/retried.txt
  mkdir -p "$(dirname "$PROGRESS_COUNTS")"
  : >"$PROGRESS_COUNTS"
  : >"$PROGRESS_RETRIED"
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

# stage_bg NAME NICE WHAT COMMAND [ARGS...]: starts COMMAND (a program, not
# a shell function) as a stage that runs alongside the next ones, at the
# lower priority NICE (1-19); stage_wait NAME prints its line once it has
# ended.
declare -A _bg_pid _bg_t0 _bg_what
stage_bg() {
  local name=$1 level=$2 what=$3
  shift 3
  local t=$(($(_now) - _progress_t0))
  printf '[%d:%02d] %s ... started, runs alongside\n' $((t / 60)) $((t % 60)) "$what"
  nice -n "$level" "$@" >"$PROGRESS_LOGS/$name.log" 2>&1 &
  _bg_pid[$name]=$!
  _bg_t0[$name]=$(_now)
  _bg_what[$name]=$what
}

stage_wait() {
  local name=$1 rc=0
  wait "${_bg_pid[$name]}" || rc=$?
  local t=$(($(_now) - _progress_t0)) took=$(($(_now) - ${_bg_t0[$name]}))
  printf '[%d:%02d] %s ... ' $((t / 60)) $((t % 60)) "${_bg_what[$name]}"
  if [ "$rc" -ne 0 ]; then
    echo "FAILED ($took s)"
    tail -n 40 "$PROGRESS_LOGS/$name.log"
    echo "(full log: $PROGRESS_LOGS/$name.log)"
    return 1
  fi
  echo "done ($took s)"
}

# phase_of ARG: what a build-and-test script is asked for: "prepare"
# (--prepare-only), "build" (--build-only), "run" (--run-only) or "all".
phase_of() {
  case "$1" in
    --prepare-only) echo prepare ;;
    --build-only) echo build ;;
    --run-only) echo run ;;
    *) echo all ;;
  esac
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
  # A fresh build has no test times of its own: start from the checked-in
  # ones, so that the longest tests start first when tests run side by side.
  local costs=$dir/Testing/Temporary/CTestCostData.txt
  if [ ! -s "$costs" ]; then
    mkdir -p "$(dirname "$costs")"
    cp "$_progress_root/tests/ctest-costs.txt" "$costs"
  fi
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
  # Tests that failed a first time and passed when tried again (ctest
  # --repeat until-pass:N): named on the stage's line and kept in
  # $PROGRESS_RETRIED.
  local retried
  retried=$(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*\*\*\*.*/\1/p' "$log" |
    while read -r name; do grep -qE "^ +Test +#[0-9]+: $name .* Passed" "$log" && echo "$name"; done | sort -u)
  if [ -n "$retried" ]; then
    echo "$retried" | sed "s|^|$what: |" >>"$PROGRESS_RETRIED"
    summary="${summary:-done}; passed when tried again: $(echo "$retried" | paste -sd, - | sed 's/,/, /g')"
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
