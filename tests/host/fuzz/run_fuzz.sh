#!/bin/sh
# Fuzz target of the host program's reading of a Golden test run ("$SLV:"
# lines into steps, the record and report, the relay's answers):
#   run_fuzz.sh [seconds] [work directory] [-build-only]
# (scripts/fuzz-target.sh builds and runs it).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
name=host_run_log_fuzz
sources="-I$root/host -I$root/selftest -I$root/can $root/host/run_log.cpp $root/host/records.cpp $root/host/record_rules.cpp $root/host/util.cpp $root/host/requests.cpp $root/selftest/frame.cpp $here/run_log_fuzz.cpp"
dict=$here/slv.dict
extra="-max_len=4096"
. "$root/scripts/fuzz-target.sh"
