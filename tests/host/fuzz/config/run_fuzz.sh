#!/bin/sh
# Fuzz target of the station's configuration file (parser, password check):
#   run_fuzz.sh [seconds] [work directory] [-build-only]
# (scripts/fuzz-target.sh builds and runs it).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
name=host_config_fuzz
sources="-I$root/host $root/host/station_config.cpp $here/config_fuzz.cpp"
dict=$here/config.dict
extra="-max_len=8192"
. "$root/scripts/fuzz-target.sh"
