#!/usr/bin/env bash
# Makes this machine run and test programs built for the unit's processor
# (i386): checks that a small -m32 program runs (natively, or through
# qemu-user with an i386 binfmt entry that this script registers), and
# installs the i386 libraries that the programs, the bench and the tests
# link. The i386 umockdev preload and development files cannot be installed
# beside their amd64 twins: they are downloaded and unpacked into
# build-i386-test-deps/.
#
#   setup-i386.sh        prints the folder of the unpacked umockdev on its last line
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

scripts/setup.sh --i386 >&2

# Packages that install beside the amd64 ones.
packages=(qemu-user-static libusb-1.0-0-dev:i386 libglib2.0-dev:i386 libgtest-dev:i386 libumockdev0:i386)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-i386: installing ${missing[*]}" >&2
  $SUDO apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# Can this machine run an i386 program? First natively, then through qemu-user.
probe_dir=$root/build-i386-test-deps/probe
mkdir -p "$probe_dir"
printf 'int main(void) { return sizeof(void *) == 4 ? 0 : 1; }\n' > "$probe_dir/probe.c"
if ! gcc -m32 -o "$probe_dir/probe" "$probe_dir/probe.c" 2>"$probe_dir/cc.log"; then
  echo "setup-i386: cannot build a -m32 program (see $probe_dir/cc.log)" >&2
  exit 1
fi
if ! "$probe_dir/probe" 2>/dev/null; then
  bm=/proc/sys/fs/binfmt_misc
  if ! mountpoint -q "$bm"; then
    $SUDO mount -t binfmt_misc binfmt_misc "$bm" 2>/dev/null || true
  fi
  if mountpoint -q "$bm" && [ ! -e "$bm/qemu-i386" ] && [ -x /usr/bin/qemu-i386-static ]; then
    # Plain echo in single quotes: the \x escapes reach the kernel as text.
    echo ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
      | $SUDO tee "$bm/register" >/dev/null 2>&1 || true
  fi
  if ! "$probe_dir/probe" 2>/dev/null; then
    echo "setup-i386: this machine cannot run i386 programs (no native support, and no qemu-i386 binfmt entry could be registered)" >&2
    exit 1
  fi
fi

# The i386 umockdev preload and development files, unpacked.
deps=$root/build-i386-test-deps/umockdev
if [ ! -e "$deps/usr/lib/i386-linux-gnu/pkgconfig/umockdev-1.0.pc" ] ||
   [ ! -e "$deps/usr/lib/i386-linux-gnu/libumockdev-preload.so.0" ]; then
  rm -rf "$deps" "$root/build-i386-test-deps/debs"
  mkdir -p "$deps" "$root/build-i386-test-deps/debs"
  (cd "$root/build-i386-test-deps/debs" &&
     apt-get download umockdev:i386 libumockdev-dev:i386 >&2 2>/dev/null ||
     { $SUDO apt-get update -q >&2 && apt-get download umockdev:i386 libumockdev-dev:i386 >&2; })
  for deb in "$root"/build-i386-test-deps/debs/*.deb; do
    dpkg-deb -x "$deb" "$deps"
  done
fi
lib=$deps/usr/lib/i386-linux-gnu
# Link the development name to the installed i386 library, and point the
# unpacked pkg-config file at the unpacked tree.
ln -sf /usr/lib/i386-linux-gnu/libumockdev.so.0 "$lib/libumockdev.so"
sed -i "s|^prefix=.*|prefix=$deps/usr|" "$lib/pkgconfig/umockdev-1.0.pc"
echo "$deps"
