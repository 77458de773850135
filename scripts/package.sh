#!/usr/bin/env bash
# Builds the Debian packages into build/packages/:
#   solvane-unit_<version>_i386.deb and _amd64.deb  the unit's programs, udev
#                                                   rule, service units, manual pages
#   solvane-line-pc_<version>_amd64.deb             the line PC's host program
# checks each with lintian (no errors allowed), lists its contents, unpacks
# the i386 package and runs each program from the unpacked tree (under
# qemu-user where this machine does not run i386 programs itself).
# Build folders: build-pkg-amd64, build-pkg-i386.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/packages
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))
start=$SECONDS
stage_start=$SECONDS
stage() {
  echo "== package: $1 ($((SECONDS - stage_start)) s)"
  stage_start=$SECONDS
}

scripts/setup-i386.sh >/dev/null
if ! command -v lintian >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends lintian >/dev/null
fi
stage "set-up"

rm -rf "$out"
mkdir -p "$out"
for arch in amd64 i386; do
  dir=build-pkg-$arch
  extra=()
  [ "$arch" = i386 ] && extra=(-DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake)
  cmake -S . -B "$dir" "${extra[@]}" -DCMAKE_BUILD_TYPE=Release -DSOLVANE_WERROR=ON \
    -DSOLVANE_TESTS=OFF -DSOLVANE_BENCHMARKS=OFF -DSOLVANE_DEB_ARCH=$arch >/dev/null
  cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1 || { tail -n 30 "$dir/build.log"; exit 1; }
  (cd "$dir" && cpack -G DEB -B "$root/$dir/cpack" >cpack.log 2>&1) || { tail -n 30 "$dir/cpack.log"; exit 1; }
  mv "$dir"/cpack/*.deb "$out/"
  stage "built the $arch packages"
done

status=0
for deb in "$out"/*.deb; do
  echo "-- $(basename "$deb")"
  dpkg-deb -f "$deb" Package Architecture Version Depends | sed 's/^/   /'
  dpkg-deb -c "$deb" | awk '{ printf "   %s %s %s\n", $1, $3, $6 }'
  if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$deb.lintian" 2>&1; then
    status=1
  fi
  echo "   lintian: $(grep -c '^E:' "$deb.lintian" || true) errors, $(grep -c '^W:' "$deb.lintian" || true) warnings (${deb##*/}.lintian)"
  grep -E '^[EW]:' "$deb.lintian" | sed 's/^/   /' || true
done
stage "lintian and contents"
[ "$status" -eq 0 ] || { echo "package: lintian found errors"; exit 1; }
ls "$out"/solvane-line-pc_*_amd64.deb >/dev/null 2>&1 ||
  echo "package: no line PC package (the host program bench_check_host is not in this tree)"

# The i386 programs from the unpacked package, with a bare environment: only
# the C library and libusb come from the system.
tree=$out/unpacked-i386
dpkg-deb -x "$out"/solvane-unit_*_i386.deb "$tree"
bin=$tree/usr/bin
run() {  # run EXPECTED_STATUS PATTERN PROGRAM ARGS...
  local want=$1 pattern=$2
  shift 2
  local got=0
  env -i PATH=/usr/bin:/bin timeout 10 "$@" >"$tree/out.txt" 2>&1 </dev/null || got=$?
  if [ "$got" -ne "$want" ] || ! grep -q -- "$pattern" "$tree/out.txt"; then
    echo "   FAILED: ${*#$bin/} (status $got, wanted $want):"
    sed 's/^/     /' "$tree/out.txt"
    status=1
  else
    echo "   ok: $(echo "$*" | sed "s|$bin/||") -> status $got, \"$(grep -m1 -- "$pattern" "$tree/out.txt" | tr -d '\t')\""
  fi
}
echo "-- i386 programs from the unpacked package ($(file -b "$bin/SolvaneLoadTool" | cut -d, -f1-2))"
run 1 "SolvaneLoadTool Version 1.1.0" "$bin/SolvaneLoadTool"
run 0 "brisk_can_tx - a small test program" "$bin/brisk_can_tx" --help
run 255 "bench_check: unknown command line argument" "$bin/bench_check" -x
# The monitor has no usage text: it shows its first state and keeps looking
# for its device (no USB here) until the time-out stops it.
run 124 "STATE: STATE_DEVICE_NOT_FOUND" "$bin/slv_seatswitch" 1000
# The daemons and the Golden variant act at once (detach, format the RAM
# disk, halt on a power message): the dynamic loader lists what they need
# instead of running them.
for p in slv_haltwatch bench_check_golden bench_check_relay bench_check_tested; do
  run 0 "libc.so.6" env LD_TRACE_LOADED_OBJECTS=1 "$bin/$p"
done
for p in "$bin"/*; do
  if env LD_TRACE_LOADED_OBJECTS=1 "$p" 2>&1 | grep -Eq 'libstdc\+\+|libgcc_s|not found'; then
    echo "   FAILED: ${p#$bin/} needs libraries beyond the C library and libusb:"
    env LD_TRACE_LOADED_OBJECTS=1 "$p" 2>&1 | sed 's/^/     /'
    status=1
  fi
done
stage "ran the i386 programs"
[ "$status" -eq 0 ] || exit 1
echo "package: $(ls "$out"/*.deb | sed 's|.*/||' | tr '\n' ' ')in build/packages/ ($((SECONDS - start)) s)"
