#!/usr/bin/env bash
# A line of three stations on the emulated bench, to watch in a browser:
# a throwaway PostgreSQL server as the line's database, three Golden/tested
# unit pairs (stations st1, st2, st3), each testing a new unit about every
# 25 s (one unit in five with its Ethernet cable cut or a USB stick
# missing), and the station view on http://127.0.0.1:8080/ over that
# database. Runs until Ctrl-C; then it stops everything it started and
# removes the units' namespaces, the database cluster and its own files.
# Installs what is missing first (scripts/setup.sh, as root or with sudo).
#
#   scripts/station.sh [--listen ADDR:PORT] [--every SECONDS]
#   BUILD=folder   the build folder (default build/, configured if new)
set -euo pipefail
cd "$(dirname "$0")/.."
listen=127.0.0.1:8080
every=25
while [ $# -gt 0 ]; do
  case "$1" in
    --listen) listen=${2:?}; shift 2 ;;
    --every) every=${2:?}; shift 2 ;;
    *) echo "usage: scripts/station.sh [--listen ADDR:PORT] [--every SECONDS]" >&2; exit 64 ;;
  esac
done
build=${BUILD:-build}
mkdir -p "$build/logs"
# A fresh machine has neither the compilers nor PostgreSQL nor Chromium yet.
echo "station: installing what is missing (scripts/setup.sh)"
if ! scripts/setup.sh >"$build/logs/station-setup.log" 2>&1; then
  tail -n 30 "$build/logs/station-setup.log" >&2
  exit 1
fi
[ -f "$build/CMakeCache.txt" ] || scripts/configure.sh "$build" >/dev/null
echo "station: building the programs and the line's driver ($build/, target station_line)"
if ! nice cmake --build "$build" -j"$(nproc)" --target station_line >"$build/logs/station-build.log" 2>&1; then
  tail -n 30 "$build/logs/station-build.log" >&2
  exit 1
fi

state=$(mktemp -d /tmp/station.XXXXXX)
driver=
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then
    kill -INT "$driver" 2>/dev/null || true
    # The driver ends its runs and removes its units; it is bounded.
    for _ in $(seq 1 300); do kill -0 "$driver" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
  fi
  scripts/pg-throwaway.sh stop "$state" || true
  rm -rf "$state"
  echo "station: stopped; nothing left behind"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "station: starting a throwaway PostgreSQL server"
scripts/pg-throwaway.sh start "$state"
echo "station: three stations; open http://$listen/ (Ctrl-C ends)"
"$build/bin/station_line" --db "$(cat "$state/url")" --listen "$listen" --stations 3 --every "$every" &
driver=$!
wait "$driver"
