#!/usr/bin/env bash
# Builds the Debian package of the service:
#   scripts/package.sh [--arch amd64|armhf] [--out DIR]
# gives DIR/korvi-pumping-logger_<version>_<arch>.deb (DIR: dist/). The binary comes from the optimised
# build with debug information that the tests use (build/ as scripts/test.sh makes it, build-armhf/ as
# scripts/test-armhf.sh does; -O2 -g as Debian builds), installed without its build-tree RUNPATH and
# stripped. The version is the project's (CMakeLists.txt); the dependencies are computed from the binary by
# dpkg-shlibdeps. Prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

arch=$(dpkg --print-architecture)
out=dist
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: scripts/package.sh [--arch amd64|armhf] [--out DIR]" >&2; exit 2 ;;
  esac
done

# The test scripts' trees (CMake presets native and armhf), so that their build is reused.
if [ "$arch" = armhf ]; then
  scripts/install-deps.sh --armhf --package >&2
  preset=armhf
  build="build-armhf"
  triplet=arm-linux-gnueabihf
  strip=arm-linux-gnueabihf-strip
elif [ "$arch" = "$(dpkg --print-architecture)" ]; then
  scripts/install-deps.sh --package >&2
  preset=native
  build="build"
  triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  strip=strip
else
  echo "package: no build for architecture $arch" >&2
  exit 2
fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target korvi-pumping-logger korvi-pumping-logger-ctl -j "$(nproc)" >&2

version=$(sed -n 's/^project(korvi-pumping-logger VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no project version in CMakeLists.txt" >&2; exit 1; }

stage=$build/package/root
doc=$stage/usr/share/doc/korvi-pumping-logger
rm -rf "$build/package"
install -d "$stage/DEBIAN" "$doc" "$stage/usr/bin" "$stage/lib/systemd/system" "$stage/etc/default" \
  "$stage/usr/share/man/man1" "$stage/usr/share/man/man8" "$stage/usr/share/lintian/overrides"

# The service and its control tool; installing drops the RUNPATH into the build's sysroot.
cmake --install "$build" --prefix "$root/$stage/usr" >&2
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$stage"/usr/bin/*
install -m 0644 packaging/korvi-pumping-logger.service "$stage/lib/systemd/system/"
# Root's alone (systemd reads it as root): it may hold the API token, the error-report DSN, proxy passwords.
install -m 0600 packaging/korvi-pumping-logger.default "$stage/etc/default/korvi-pumping-logger"
gzip -9n <docs/korvi-pumping-logger.8 >"$stage/usr/share/man/man8/korvi-pumping-logger.8.gz"
gzip -9n <docs/korvi-pumping-logger-ctl.1 >"$stage/usr/share/man/man1/korvi-pumping-logger-ctl.1.gz"
install -m 0644 packaging/debian/copyright "$doc/copyright"
gzip -9n <packaging/debian/changelog >"$doc/changelog.gz"
install -m 0644 packaging/debian/lintian-overrides "$stage/usr/share/lintian/overrides/korvi-pumping-logger"
# The gateway's README: the repository README's sections for those who run the service.
awk '
  /^## / { keep = ($0 ~ /^## (Install on a gateway|Operating|Configuration|Connecting a PLC|The cloud API|Reading the log|Watching a fleet)/) }
  NR == 1 || keep
' README.md >"$doc/README.md"
chmod 0644 "$doc/README.md" "$stage"/usr/share/man/man*/* "$doc/changelog.gz"

install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$stage/DEBIAN/"
install -m 0644 packaging/debian/conffiles packaging/debian/triggers "$stage/DEBIAN/"

# Dependencies of the binary (dpkg-shlibdeps wants a debian/control of a source package to work in).
shlib_dir=$build/package/shlibdeps
mkdir -p "$shlib_dir/debian"
printf 'Source: korvi-pumping-logger\n\nPackage: korvi-pumping-logger\nArchitecture: any\n' >"$shlib_dir/debian/control"
libdirs=(-l"/usr/lib/$triplet" -l"/lib/$triplet")
[ "$arch" = armhf ] && libdirs+=(-l"$root/build-armhf-sysroot/usr/lib/$triplet")
shlibs=$(cd "$shlib_dir" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "${libdirs[@]}" \
  -e"$root/$stage/usr/bin/korvi-pumping-logger" -e"$root/$stage/usr/bin/korvi-pumping-logger-ctl" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# adduser makes the korvi user; mdb_stat (lmdb-utils) counts the points a purge leaves behind.
depends="$shlibs, adduser, lmdb-utils"

(cd "$stage" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  packaging/debian/control.in >"$stage/DEBIAN/control"

mkdir -p "$out"
deb=$out/korvi-pumping-logger_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >&2
echo "$deb"
