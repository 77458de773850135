#!/bin/sh
# Fuzz target of the host's reading of the relay's byte stream, split into
# reads where the fuzzer chooses:
#   run_fuzz.sh [seconds] [work directory] [-build-only]
# (scripts/fuzz-target.sh builds and runs it).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
name=host_stream_fuzz
sources="-I$root/host -I$root/selftest $root/host/line_reader.cpp $root/host/run_log.cpp $root/host/util.cpp $root/selftest/frame.cpp $here/stream_fuzz.cpp"
dict=$here/stream.dict
extra="-max_len=16384"
. "$root/scripts/fuzz-target.sh"
