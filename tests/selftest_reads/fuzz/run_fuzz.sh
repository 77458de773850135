#!/bin/sh
# Fuzz target of the self-test tool's text readers:
#   run_fuzz.sh [seconds] [work directory] [-build-only]
# (scripts/fuzz-target.sh builds and runs it).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
name=selftest_text_fuzz
sources="-I$root/selftest $root/selftest/textread.cpp $here/text_fuzz.cpp"
dict=$here/text.dict
extra=""
. "$root/scripts/fuzz-target.sh"
