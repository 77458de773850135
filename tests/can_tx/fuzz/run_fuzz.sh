#!/bin/sh
# Builds the message description parser's fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it for a bounded time.
# Exits non-zero when the build fails or the fuzzer finds a crash.
#
#   run_fuzz.sh [seconds] [work directory] [-build-only]
# Defaults: 60 seconds (or $FUZZ_SECONDS), a fresh temporary directory.
# The compiler is clang++ unless $FUZZ_CXX names another; $FUZZ_RUNS, when
# set, also bounds the run by executions.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
work=${2:-}
build_only=${3:-}
if [ -z "$work" ]; then
    work=$(mktemp -d /tmp/can_tx_fuzz.XXXXXX)
fi
mkdir -p "$work/corpus"

CXX=${FUZZ_CXX:-clang++}
# FUZZ_PREBUILT: a target already built in the work directory is run as it is.
if [ -z "${FUZZ_PREBUILT:-}" ] || [ ! -x "$work/can_tx_parser_fuzz" ]; then
    "$CXX" --version | head -n 1
    "$CXX" -std=c++17 -g -O1 -fno-omit-frame-pointer \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I"$root/can_tx" -I"$root/can" \
        "$root/can_tx/parser.cpp" "$here/parser_fuzz.cpp" \
        -o "$work/can_tx_parser_fuzz"
fi

[ "$build_only" = "-build-only" ] && exit 0

cd "$work"
# New inputs go to the work corpus; the seeds in the source tree stay as they are.
exec ./can_tx_parser_fuzz -max_total_time="$seconds" ${FUZZ_RUNS:+-runs="$FUZZ_RUNS"} -timeout=10 -rss_limit_mb=2048 \
    -dict="$here/parser.dict" -artifact_prefix="$work/" -print_final_stats=1 \
    "$work/corpus" "$here/seeds"
