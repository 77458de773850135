#!/bin/sh
# Fuzz target of the load tool's image reader and line transfer:
#   run_fuzz.sh [seconds] [work directory] [-build-only]
# (scripts/fuzz-target.sh builds and runs it).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
name=loadtool_image_fuzz
sources="-I$root/loadtool $root/loadtool/loadtool_core.cpp $here/image_reader_fuzz.cpp"
dict=$here/image.dict
extra="-max_len=4096"
. "$root/scripts/fuzz-target.sh"
