#!/usr/bin/env bash
# Tests the Debian package as a gateway meets it.
#   scripts/test-package.sh          the amd64 package under a real systemd booted in a container
#   scripts/test-package.sh --armhf  the armhf package installed into an armhf root, run under qemu
#   scripts/test-package.sh --deb F  test the package F instead of building one
#   scripts/test-package.sh [--armhf] --root-only  only make the Debian root (once per machine), no test
#
# This script makes the package and the Debian root; tests/package/scenario.py installs the package into the
# root and runs the checks. The Debian roots are made once per machine with debootstrap from this machine's apt
# mirror and kept in $KORVI_TEST_ROOTS (default /var/cache/korvi-pumping-logger-test); each run works on an
# overlay of one and leaves it clean. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=amd64
deb=
root_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --armhf) arch=armhf; shift ;;
    --deb) deb=$2; shift 2 ;;
    --root-only) root_only=1; shift ;;
    *) echo "usage: scripts/test-package.sh [--armhf] [--deb FILE | --root-only]" >&2; exit 2 ;;
  esac
done

started=$(date +%s)
if [ "$arch" = armhf ]; then
  scripts/install-deps.sh --armhf --package
else
  scripts/install-deps.sh --package
fi
if [ "$root_only" = 0 ]; then
  [ -n "$deb" ] || deb=$(scripts/package.sh --arch "$arch" | tail -n 1)
  deb=$(realpath "$deb")
fi

roots=${KORVI_TEST_ROOTS:-/var/cache/korvi-pumping-logger-test}

# --- the Debian root -------------------------------------------------------------------------------

# The Debian mirror of this machine's apt sources (deb822 or one-line form), for the bookworm suite.
apt_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      /^[ \t]*$/ { if (uri != "" && suites ~ /(^| )bookworm( |$)/) { print uri; exit } uri = ""; suites = ""; next }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { $1 = ""; suites = $0 " " }
      END { if (uri != "" && suites ~ /(^| )bookworm( |$)/) print uri }
    ' "$f"
  done
  { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
    awk '$1 == "deb" && $3 == "bookworm" { print ($2 ~ /^\[/ ? $3 : $2) }'
}

# Makes (once) a bookworm root for $1 with systemd, and prints its path.
make_root() {
  local a=$1 dir=$roots/bookworm-$1 mirror
  if [ -f "$dir/.complete" ]; then
    echo "$dir"
    return
  fi
  mirror=$(apt_mirror | head -n 1)
  [ -n "$mirror" ] || { echo "test-package: no bookworm mirror in the apt sources" >&2; return 1; }
  echo "test-package: making the $a root in $dir from $mirror (once per machine)" >&2
  local t0
  t0=$(date +%s)
  rm -rf "$dir.tmp"
  mkdir -p "$roots"
  local include=systemd,systemd-sysv,dbus
  if [ "$a" = "$(dpkg --print-architecture)" ]; then
    debootstrap --variant=minbase --include="$include" bookworm "$dir.tmp" "$mirror" >&2
  else
    enable_qemu
    debootstrap --variant=minbase --arch="$a" --foreign --include="$include" bookworm "$dir.tmp" "$mirror" >&2
    chroot "$dir.tmp" /debootstrap/debootstrap --second-stage >&2
  fi
  touch "$dir.tmp/.complete"
  mv "$dir.tmp" "$dir"
  echo "test-package: made the $a root in $(($(date +%s) - t0)) s" >&2
  echo "$dir"
}

# armhf binaries run through binfmt_misc and qemu-arm-static.
enable_qemu() {
  [ -f /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  [ -e /proc/sys/fs/binfmt_misc/qemu-arm ] || update-binfmts --enable qemu-arm
}

if [ "$root_only" = 1 ]; then
  root=$(make_root "$arch")
  echo "test-package: the $arch root is $root"
  exit
fi

[ "$arch" = amd64 ] || enable_qemu  # also when the root was made before
root=$(make_root "$arch")
exec python3 tests/package/scenario.py --arch "$arch" --root "$root" --deb "$deb" --started "$started"
