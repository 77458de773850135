# Sourced by a fuzz target's run_fuzz.sh, which sets:
#   here     its own folder (dictionary and seeds/ live there)
#   name     the target's program name
#   sources  compiler arguments: include folders and source files
#   dict     the dictionary
#   extra    further libFuzzer options ("" for none)
# and passes on its arguments: [seconds] [work directory] [-build-only].
# Builds the target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time; exits non-zero
# when the build fails or the fuzzer finds a fault.
# Defaults: 30 seconds (or $FUZZ_SECONDS), a fresh temporary directory. The
# compiler is clang++ unless $FUZZ_CXX names another; $FUZZ_RUNS, when set,
# also bounds the run by executions; with $FUZZ_PREBUILT a target already
# built in the work directory is run as it is.
seconds=${1:-${FUZZ_SECONDS:-30}}
work=${2:-}
build_only=${3:-}
if [ -z "$work" ]; then
    work=$(mktemp -d "/tmp/$name.XXXXXX")
fi
mkdir -p "$work/corpus"

CXX=${FUZZ_CXX:-clang++}
if [ -z "${FUZZ_PREBUILT:-}" ] || [ ! -x "$work/$name" ]; then
    "$CXX" --version | head -n 1
    # shellcheck disable=SC2086  # sources is a list of words
    "$CXX" -std=c++17 -g -O1 -fno-omit-frame-pointer \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        $sources -o "$work/$name"
fi

[ "$build_only" = "-build-only" ] && exit 0

cd "$work"
# New inputs go to the work corpus; the seeds in the source tree stay as they are.
# shellcheck disable=SC2086  # extra is a list of options
exec "./$name" -max_total_time="$seconds" ${FUZZ_RUNS:+-runs="$FUZZ_RUNS"} -timeout=10 -rss_limit_mb=2048 \
    $extra -dict="$dict" -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "$here/seeds"
