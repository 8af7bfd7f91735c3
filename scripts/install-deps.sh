#!/usr/bin/env bash
# Installs every Debian package and npm test peer the project needs. Safe to run again.
#   scripts/install-deps.sh          native build, tests and benchmarks
#   scripts/install-deps.sh --armhf  also the armhf cross toolchain, :armhf libraries and qemu
#   scripts/install-deps.sh --package  also what building and testing the Debian package needs
#                                      (with --armhf: also running an armhf root under qemu)
set -euo pipefail
cd "$(dirname "$0")/.."

want_armhf=0
want_package=0
for arg in "$@"; do
  case "$arg" in
    --armhf) want_armhf=1 ;;
    --package) want_package=1 ;;
  esac
done

native_pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libssl-dev libcurl4-openssl-dev liblmdb-dev libyaml-cpp-dev zlib1g-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  python3 util-linux procps psmisc
)
# node and npm come with the machine image (npm 11); Debian's npm package would conflict with it.
command -v node >/dev/null && command -v npm >/dev/null || native_pkgs+=(nodejs npm)
armhf_pkgs=(
  crossbuild-essential-armhf qemu-user-static
  libssl-dev:armhf libcurl4-openssl-dev:armhf liblmdb-dev:armhf libyaml-cpp0.7:armhf zlib1g-dev:armhf
  libsystemd-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libcpp-httplib-dev:armhf
)
# The package's lint, and a Debian root booted with systemd in a container for its tests.
package_pkgs=(lintian debootstrap systemd-container)
[ "$want_armhf" = 1 ] && package_pkgs+=(binfmt-support)
# libyaml-cpp-dev cannot be installed for two architectures at once: its armhf files are unpacked into
# build-armhf-sysroot/ instead (see below).
armhf_sysroot=build-armhf-sysroot

missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

# apt-get that waits (up to 10 minutes) while another apt or dpkg process holds its locks, instead of
# failing at once: on a shared machine an unattended upgrade or another build may be installing.
aptGet() {
  local deadline=$((SECONDS + 600))
  while :; do
    if apt-get -o DPkg::Lock::Timeout=60 "$@"; then return 0; fi
    local held=0 lock
    for lock in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
      if [ -e "$lock" ] && command -v fuser >/dev/null && fuser "$lock" >/dev/null 2>&1; then held=1; fi
    done
    if [ "$held" = 0 ] || [ "$SECONDS" -ge "$deadline" ]; then return 1; fi
    echo "install-deps: another apt or dpkg process holds its lock; waiting" >&2
    sleep 10
  done
}

export DEBIAN_FRONTEND=noninteractive
need=$(missing "${native_pkgs[@]}")
if [ "$want_armhf" = 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    need="$need __update__"
  fi
  need="$need $(missing "${armhf_pkgs[@]}")"
fi
[ "$want_package" = 1 ] && need="$need $(missing "${package_pkgs[@]}")"
need=$(echo "$need" | xargs -n1 2>/dev/null | grep -v '^__update__$' | xargs || true)
if [ -n "$need" ]; then
  aptGet update -qq
  # shellcheck disable=SC2086
  aptGet install -y -qq --no-install-recommends $need >/dev/null
fi

if [ "$want_armhf" = 1 ] && [ ! -f "$armhf_sysroot/usr/lib/arm-linux-gnueabihf/libyaml-cpp.so" ]; then
  tmp=$(mktemp -d) && chmod 777 "$tmp"
  (cd "$tmp" && aptGet download -qq libyaml-cpp-dev:armhf libyaml-cpp0.7:armhf)
  mkdir -p "$armhf_sysroot"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$armhf_sysroot"; done
  # Point its pkg-config file at the unpacked copy.
  sed -i "s|^prefix=.*|prefix=$PWD/$armhf_sysroot/usr|" "$armhf_sysroot"/usr/lib/arm-linux-gnueabihf/pkgconfig/yaml-cpp.pc
  rm -rf "$tmp"
fi

# OPC UA server used as the PLC peer in tests and by the bundled simulator.
if [ ! -d tools/node_modules/node-opcua ]; then
  (cd tools && npm ci --no-audit --no-fund --loglevel=error)
fi
