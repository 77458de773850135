#!/bin/sh
# Fuzz target of the self-test link's message extraction:
#   run_fuzz.sh [seconds] [work directory] [-build-only]
# (scripts/fuzz-target.sh builds and runs it).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
name=selftest_extract_fuzz
sources="-I$root/selftest $root/selftest/frame.cpp $here/extract_fuzz.cpp"
dict=$here/extract.dict
extra=""
. "$root/scripts/fuzz-target.sh"
