#!/usr/bin/env bash
# Installs what building, testing and the emulated bench need (Debian 12).
# Safe to run again: packages already present are skipped.
#
#   setup.sh [--i386]   --i386: also what building for the unit's processor needs
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libusb-1.0-0-dev
  umockdev libumockdev-dev libglib2.0-dev
  googletest libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  util-linux iproute2 iputils-ping
  mount e2fsprogs procps mawk findutils
  man-db groff-base
  libcli11-dev nlohmann-json3-dev
  libsqlite3-dev libpq-dev postgresql
  libboost-dev libjs-chart.js
  chromium nodejs
  systemd lintian mmdebstrap ccache
)

if [ "${1:-}" = "--i386" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO dpkg --add-architecture i386
  fi
  packages+=(g++-multilib libusb-1.0-0-dev:i386)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm comes with some builds of nodejs and is a package of its own in others.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends npm
fi

# The browser test drives the machine's Chromium with puppeteer-core, at the
# exact version that tests/browser/package.json names, into that folder. It
# never downloads a browser of its own.
here=$(cd "$(dirname "$0")/.." && pwd)
browser_dir="$here/tests/browser"
want=$(sed -n 's/.*"puppeteer-core": *"\([^"]*\)".*/\1/p' "$browser_dir/package.json")
have=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$browser_dir/node_modules/puppeteer-core/package.json" 2>/dev/null | head -n 1 || true)
if [ "$have" != "$want" ]; then
  echo "setup: installing puppeteer-core $want into $browser_dir/node_modules"
  (cd "$browser_dir" && PUPPETEER_SKIP_DOWNLOAD=1 timeout 600 npm install --no-audit --no-fund --no-save --loglevel=error)
fi
