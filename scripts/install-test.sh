#!/usr/bin/env bash
# The line PC's package installed for real, in a throwaway Debian 12 root:
# makes solvane-line-pc (this version, and the same files as version + 1),
# checks the first with lintian (no errors, no warnings), makes a minimal
# bookworm root with mmdebstrap from Debian's mirror (its tarball kept in
# build/install-test/ for the next run, per set of dependencies), and inside
# it, as root of a mount namespace of its own: installs the package, runs
# bench_check_host --version and a configuration check as the service's
# user, upgrades to the + 1 build with the configuration edited, purges,
# and checks that nothing the package made remains but its system user
# (which Debian keeps). Nothing is installed on this machine.
#
#   scripts/install-test.sh [--built DIR]
# --built DIR: package the bench_check_host of DIR, a tree that
# scripts/configure.sh configured and that is built already (scripts/test.sh
# --all passes build/); else it is built in build-pkg-install.
# Needs mmdebstrap, lintian, network.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
work=$top/build/install-test
dir=$top/build-pkg-install
built=
case "${1:-}" in
  --built) built=$(cd "${2:?--built needs a folder}" && pwd) ;;
  "") ;;
  *) echo "usage: scripts/install-test.sh [--built DIR]" >&2; exit 64 ;;
esac
start=$SECONDS
step() { echo "== install test: $1 ($((SECONDS - start)) s)"; }
fail() { echo "install test: FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root (for the throwaway root's chroot)"
for tool in mmdebstrap lintian unshare chroot dpkg-deb cpack; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
mkdir -p "$work"

# -- the package, and the same package as version V+1 ------------------------
v1=$(sed -n 's/^set(SOLVANE_PACKAGE_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)
[ -n "$v1" ] || fail "no SOLVANE_PACKAGE_VERSION in CMakeLists.txt"
v2="$v1+1"
if [ -n "$built" ]; then
  # A tree the test command has built already, configured the same way.
  dir=$built
  [ -x "$dir/bin/bench_check_host" ] || fail "$dir holds no built bench_check_host"
else
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  scripts/configure.sh "$dir" "${launcher[@]}" -DSOLVANE_TESTS=OFF -DSOLVANE_BENCHMARKS=OFF \
    -DSOLVANE_DEB_ARCH=amd64 -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    >"$work/configure.log" 2>&1 || { tail -n 20 "$work/configure.log"; fail "configure"; }
  cmake --build "$dir" --target bench_check_host solvane_package_docs -j2 >"$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log"; fail "build"; }
fi
debs=$work/debs
rm -rf "$debs" "$work/cpack"
mkdir -p "$debs"
(cd "$dir" && cpack -G DEB -D CPACK_COMPONENTS_ALL=host -D CPACK_PACKAGE_VERSION="$v1" -B "$work/cpack" \
  >"$work/cpack.log" 2>&1) || { tail -n 20 "$work/cpack.log"; fail "cpack"; }
mv "$work"/cpack/solvane-line-pc_*.deb "$debs/"
deb1=$(ls "$debs"/solvane-line-pc_"$v1"_amd64.deb)
# V+1: the same files, with its own version in the control file and in the
# changelog (and the changelog's checksum).
deb2=$debs/solvane-line-pc_${v2}_amd64.deb
tree=$work/repack
rm -rf "$tree"
dpkg-deb -R "$deb1" "$tree"
sed -i "s/^Version: .*/Version: $v2/" "$tree/DEBIAN/control"
changelog=usr/share/doc/solvane-line-pc/changelog.gz
printf 'solvane-line-pc (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- Solvane tools team <tools@solvane.example>  %s\n' \
  "$v2" "$v2" "$(date -u -R)" | gzip -9n >"$tree/$changelog"
sum=$(cd "$tree" && md5sum "$changelog")
sed -i "s|^[0-9a-f]*  $changelog\$|$sum|" "$tree/DEBIAN/md5sums"
grep -qxF "$sum" "$tree/DEBIAN/md5sums" || fail "the changelog's checksum in V+1"
dpkg-deb --root-owner-group -b "$tree" "$deb2" >/dev/null
step "built $(basename "$deb1") and $(basename "$deb2")"

lintian --tag-display-limit 0 "$deb1" >"$work/lintian.txt" 2>&1 || true
if grep -qE '^[EW]:' "$work/lintian.txt"; then
  grep -E '^[EW]:' "$work/lintian.txt"
  fail "lintian: errors or warnings on $(basename "$deb1")"
fi
step "lintian: no errors, no warnings"

# -- the throwaway root ----------------------------------------------------
# The package's dependencies come with the base, so that the installation
# itself needs no network; a base is made again when they change.
deps=$(dpkg-deb -f "$deb1" Depends | sed 's/([^)]*)//g; s/[[:space:]]//g')
key=$(printf '%s' "$deps" | sha256sum | cut -c1-12)
base=$work/bookworm-$key.tar
if [ ! -s "$base" ]; then
  rm -f "$work"/bookworm-*.tar
  mmdebstrap --variant=minbase --mode=root --format=tar --include="$deps" bookworm "$base.part" \
    >"$work/mmdebstrap.log" 2>&1 || { tail -n 20 "$work/mmdebstrap.log"; rm -f "$base.part"; fail "mmdebstrap"; }
  mv "$base.part" "$base"
  step "made the Debian 12 base root (kept as build/install-test/$(basename "$base"))"
else
  step "took the kept Debian 12 base root ($(basename "$base"))"
fi
root=$work/root
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
cp "$deb1" "$deb2" "$root/tmp/"

cat >"$root/tmp/steps.sh" <<STEPS
#!/bin/sh
set -eu
deb1=/tmp/$(basename "$deb1")
deb2=/tmp/$(basename "$deb2")
STEPS
cat >>"$root/tmp/steps.sh" <<'STEPS'
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
say() { echo "-- $*"; }
bad() { echo "FAILED: $*"; exit 1; }
# Every path of the root but those that dpkg and apt keep for themselves.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
    -o -path /var/lib/dpkg -o -path /var/log -o -path /var/cache/debconf \) -prune -o -print | sort
}
snapshot >/tmp/before.txt
cp /etc/passwd /etc/group /tmp/

say "install $(basename "$deb1")"
dpkg -i "$deb1"
dpkg-query -W -f='${Package} ${Version} ${Status}\n' solvane-line-pc
say "bench_check_host --version: $(bench_check_host --version)"
bench_check_host --version | grep -q "^bench_check_host " || bad "--version"
say "the station's user: $(id solvane)"
id -nG solvane | tr ' ' '\n' | grep -qx dialout || bad "solvane is not in dialout"
say "the configuration: $(stat -c '%U:%G %a' /etc/solvane/station.conf); state folder: $(stat -c '%U:%G %a' /var/lib/solvane)"
[ "$(stat -c '%U:%G %a' /etc/solvane/station.conf)" = "root:solvane 640" ] || bad "configuration's owner or mode"
[ "$(stat -c '%U:%G %a' /var/lib/solvane)" = "solvane:solvane 750" ] || bad "state folder's owner or mode"
[ -f /lib/systemd/system/solvane-station.service ] || bad "no service unit"
[ ! -e /etc/systemd/system/multi-user.target.wants/solvane-station.service ] || bad "the service is enabled"
say "the configuration as the service reads it (user solvane, in /var/lib/solvane):"
(cd /var/lib/solvane && runuser -u solvane -- bench_check_host --config /etc/solvane/station.conf config) ||
  bad "config check"
# What a station leaves: records, a spool, a database.
runuser -u solvane -- sh -c 'mkdir -p /var/lib/solvane/records/spool && echo {} >/var/lib/solvane/records/r.json'
# A password that others may read is refused.
cp /etc/solvane/station.conf /tmp/exposed.conf
echo "database = postgresql://line:secret@db/line" >>/tmp/exposed.conf
sed -i '0,/^database = records/s//#database = records/' /tmp/exposed.conf
chmod 644 /tmp/exposed.conf
st=0
bench_check_host --config /tmp/exposed.conf config >/dev/null 2>/tmp/exposed.err || st=$?
say "a password others can read: status $st: $(cat /tmp/exposed.err)"
[ "$st" -eq 2 ] || bad "an exposed password was not refused"

say "the engineer edits the configuration; upgrade to $(basename "$deb2")"
echo "station = st-install" >>/etc/solvane/station.conf
dpkg --force-confdef --force-confold -i "$deb2"
dpkg-query -W -f='${Package} ${Version} ${Status}\n' solvane-line-pc
grep -qx "station = st-install" /etc/solvane/station.conf || bad "the upgrade lost the edited configuration"
[ "$(stat -c '%U:%G %a' /etc/solvane/station.conf)" = "root:solvane 640" ] || bad "configuration's mode after the upgrade"
[ -f /var/lib/solvane/records/r.json ] || bad "the upgrade lost the records"
(cd /var/lib/solvane && runuser -u solvane -- bench_check_host config) | grep "station = st-install" ||
  bad "the default configuration is not read after the upgrade"

say "purge"
dpkg --purge solvane-line-pc
snapshot >/tmp/after.txt
left=$(comm -13 /tmp/before.txt /tmp/after.txt | grep -vxE '/etc/(passwd|group|shadow|gshadow)-' || true)
gone=$(comm -23 /tmp/before.txt /tmp/after.txt || true)
[ -z "$gone" ] || bad "the purge removed what was there before: $gone"
[ -z "$left" ] || bad "left after the purge: $left"
say "nothing the package made remains but its system user, as Debian keeps them: $(getent passwd solvane)"
say "passwd and group files: only the user and group solvane added:"
diff /tmp/passwd /etc/passwd | sed 's/^/   /' || true
diff /tmp/group /etc/group | sed 's/^/   /' || true
echo "install test passed"
STEPS
chmod 755 "$root/tmp/steps.sh"

# The root gets /dev/null and /proc in a mount namespace of its own: nothing
# is mounted on this machine.
set +e
unshare --mount --propagation private --fork sh -c '
  root=$1
  mount --bind /dev/null "$root/dev/null" && mount -t proc proc "$root/proc" &&
  exec chroot "$root" /tmp/steps.sh' sh "$root" 2>&1 | tee "$work/steps.log" | sed 's/^/   /'
rc=${PIPESTATUS[0]}
set -e
[ "$rc" -eq 0 ] || fail "in the Debian 12 root (log: build/install-test/steps.log)"
rm -rf "$root"
step "installed, checked, upgraded and purged in a Debian 12 root"
echo "install test: passed ($((SECONDS - start)) s)"
