#!/usr/bin/env bash
# Tests the Debian package as a gateway meets it.
#   scripts/test-package.sh          the amd64 package under a real systemd booted in a container
#   scripts/test-package.sh --armhf  the armhf package installed into an armhf root, run under qemu
#   scripts/test-package.sh --deb F  test the package F instead of building one
#   scripts/test-package.sh [--armhf] --root-only  only make the Debian root (once per machine), no test
#
# The Debian roots are made once per machine with debootstrap from this machine's apt mirror and kept in
# $KORVI_TEST_ROOTS (default /var/cache/korvi-pumping-logger-test); each run works on an overlay of one and
# leaves it clean. The container shares the host's network: the cloud API receiver (tools/api-receiver.py)
# and the PLC simulator (tools/plc-sim.js) run on the host's loopback, on free ports. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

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
unit=korvi-pumping-logger.service
state=/var/lib/korvi-pumping-logger
buffer=$state/storage/bufferdb
settings=/etc/korvi-gateway/korvi-pumping-logger-config.yaml

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok - $*"; }
fail() { failed=$((failed + 1)); echo "FAIL - $*"; }
check() {  # check "what" command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
# Waits up to $1 seconds for the command to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$(($(date +%s) + limit))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.5
  done
}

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

work=$(mktemp -d /var/tmp/korvi-test-package.XXXXXX)
merged=$work/root
nspawn_pid=
receiver_pid=
plc_pid=
cleanup() {
  set +e
  if [ -n "$nspawn_pid" ]; then
    kill "$nspawn_pid" 2>/dev/null  # nspawn powers the container off
    for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    kill -9 "$nspawn_pid" 2>/dev/null
  fi
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null
  [ -n "$plc_pid" ] && kill "$plc_pid" 2>/dev/null
  for m in proc dev/pts dev; do mountpoint -q "$merged/$m" && umount -l "$merged/$m"; done
  mountpoint -q "$merged" && umount -l "$merged"
  rm -rf "$work"
}
trap cleanup EXIT

# An overlay of the root: what the test changes goes to $work.
overlay_root() {
  mkdir -p "$work/upper" "$work/ovl" "$merged"
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$work/upper,workdir=$work/ovl" "$merged"
}

# --- the cloud API receiver and the PLC simulator on the host ---------------------------------------

receiver_port=
# (Re)starts the receiver answering $1 (200, or 503 to refuse points), on the same port once it has one.
receiver() {
  if [ -n "$receiver_pid" ]; then
    kill "$receiver_pid" 2>/dev/null || true
    wait "$receiver_pid" 2>/dev/null || true
  fi
  rm -f "$work/receiver.port"
  python3 tools/api-receiver.py --port "${receiver_port:-0}" --port-file "$work/receiver.port" --status "$1" \
    >>"$work/receiver.out" 2>&1 &
  receiver_pid=$!
  wait_for 20 test -s "$work/receiver.port"
  receiver_port=$(cat "$work/receiver.port")
}
points_received() { grep -c "/v1/livedata/gw-test/values point:" "$work/receiver.out" 2>/dev/null || true; }

# Installs the package as an operator does, inside the root (ctr runs a command there).
install_package() {
  cp "$deb" "$merged/var/tmp/package.deb"
  ctr apt-get update -qq >/dev/null
  ctr dpkg -i /var/tmp/package.deb >"$work/dpkg.out" 2>&1 || true
  ctr apt-get -f install -y -qq >>"$work/dpkg.out" 2>&1 || true
}
installed() { ctr dpkg-query -W -f='${Status}' korvi-pumping-logger 2>/dev/null | grep -q 'install ok installed'; }
not_installed() { ! installed; }
# One version: the package's is the one the control tool shows.
ctl_shows_version() {
  [ "$(ctr korvi-pumping-logger-ctl --version)" = \
    "korvi-pumping-logger-ctl $(ctr dpkg-query -W -f='${Version}' korvi-pumping-logger)" ]
}

lintian --pedantic "$deb" >"$work/lintian.out" 2>&1 || true
check "lintian finds no error or warning in $(basename "$deb")" sh -c "! grep -E '^[EW]:' '$work/lintian.out'"

# --- armhf: install into an armhf root and run the binary under emulation ---------------------------

if [ "$arch" = armhf ]; then
  enable_qemu
  root=$(make_root armhf)
  overlay_root "$root"
  mount -t proc proc "$merged/proc"
  mount --bind /dev "$merged/dev"
  mount --bind /dev/pts "$merged/dev/pts"
  ctr() { chroot "$merged" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
  install_package
  check "the armhf package installs and its dependencies resolve from Debian armhf" installed
  check "the unit is enabled" test -L "$merged/etc/systemd/system/multi-user.target.wants/$unit"
  check "the binary is 32-bit ARM" sh -c "file -L '$merged/usr/bin/korvi-pumping-logger' | grep -q 'ARM, EABI5'"
  check "korvi-pumping-logger-ctl --version shows the package's version" ctl_shows_version
  installed=$(ctr dpkg-query -W -f='${Installed-Size}' korvi-pumping-logger)
  echo "installed size of the armhf package: $installed KiB ($(du -sk "$merged/usr/bin/korvi-pumping-logger" | cut -f1) KiB binary)"

  receiver 200
  ctr sh -c "cd $state && exec runuser -u korvi -- env TEST_MODE=true \
    KORVI_API_CONNECTION_STRING=http://127.0.0.1:$receiver_port/v1 KORVI_CLIENT_ID=gw-test KORVI_API_TOKEN=t0ken \
    timeout -s INT 10 /usr/bin/korvi-pumping-logger" >"$work/service.out" 2>&1 || true
  check "the service runs 10 s in test mode under emulation and delivers a point" \
    test "$(points_received)" -ge 1
  check "it ended with the shutdown line" grep -q "Recieved terminate, graceful shutdown interrupt" "$work/service.out"
  if [ "$failed" != 0 ]; then cat "$work/dpkg.out" "$work/service.out" "$work/receiver.out"; fi
  echo "test-package (armhf) took $(($(date +%s) - started)) s"
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit
fi

# --- amd64: a booted systemd --------------------------------------------------------------------------

root=$(make_root amd64)
overlay_root "$root"
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -D "$merged" -b --register=no --keep-unit \
  --console=read-only --machine="korvi-test-$$" </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!

# The container's init: the systemd that nspawn started.
init_pid() { pgrep -P "$nspawn_pid" -x systemd; }
wait_for 60 init_pid >/dev/null || { cat "$work/console.log"; echo "test-package: the container did not boot"; exit 1; }
init=$(init_pid)
ctr() { nsenter -t "$init" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
state_is() { [ "$(ctr systemctl show -P ActiveState "$unit")" = "$1" ]; }
main_pid() { ctr systemctl show -P MainPID "$unit"; }
# The buffer is korvi's: the test looks into it as korvi, as root never should (a link there would lead root anywhere).
as_korvi="setpriv --reuid=korvi --regid=korvi --clear-groups --"
buffered() { ctr $as_korvi mdb_stat "$buffer" 2>/dev/null | sed -n 's/^ *Entries: *//p' | head -n 1; }
journal() { ctr journalctl -u "$unit" --no-pager -o cat; }
wait_for 120 sh -c "nsenter -t $init -a systemctl is-system-running 2>/dev/null | grep -qE '^(running|degraded)$'" ||
  true
echo "test-package: container up after $(($(date +%s) - started)) s"

receiver 200
rm -f "$work/plc.out"
node tools/plc-sim.js --port 0 --simulate 10 --pki "$work/plc-pki" >"$work/plc.out" 2>/dev/null &
plc_pid=$!
wait_for 60 grep -q "^plc-sim listening" "$work/plc.out"
plc_port=$(sed -n 's/^plc-sim listening on opc\.tcp:\/\/[^:]*:\([0-9]*\).*/\1/p' "$work/plc.out")

# The node exporter that fleets run, reading the textfile directory; on a free loopback port of the host's
# network, which the container shares.
textfile_dir=/var/lib/prometheus/node-exporter
metrics_link=$textfile_dir/korvi_pumping_logger.prom
metrics_file=/run/korvi-pumping-logger/korvi_pumping_logger.prom
metrics_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
install_node_exporter() {
  mkdir -p "$merged/etc/default"
  echo "ARGS=\"--web.listen-address=127.0.0.1:$metrics_port --collector.disable-defaults --collector.textfile" \
    "--collector.textfile.directory=$textfile_dir\"" >"$merged/etc/default/prometheus-node-exporter"
  ctr apt-get install -y -qq -o Dpkg::Options::=--force-confold prometheus-node-exporter acl >>"$work/node-exporter.out" 2>&1 ||
    true
}
ctr apt-get update -qq >/dev/null
install_node_exporter
metrics() {
  python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$metrics_port/metrics', timeout=10).read().decode())"
}
# The value of the figure $1 (its name with its labels, as the node exporter prints it).
figure() { metrics 2>/dev/null | awk -v n="$1" '$1 == n { print $2 }'; }
at_least() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }

# The service starts with the defaults and waits for a PLC on localhost.
install_package
check "the package's environment file sets the metrics file in the runtime directory" \
  grep -qx "KORVI_PUMPING_LOGGER_METRICS_FILE=$metrics_file" "$merged/etc/default/korvi-pumping-logger"
check "the package installs, its dependencies resolve" installed
# The link that root made, in the node exporter's directory, which korvi cannot write.
metrics_linked() { [ "$(ctr stat -c '%U %F' "$metrics_link" 2>/dev/null)" = "root symbolic link" ] &&
  [ "$(ctr readlink "$metrics_link")" = "$metrics_file" ]; }
korvi_cannot_write_textfile_dir() { ctr test -d "$textfile_dir" && ! ctr $as_korvi test -w "$textfile_dir"; }
check "it links the metrics file into the node exporter's textfile directory" metrics_linked
check "korvi cannot write to the textfile directory" korvi_cannot_write_textfile_dir
mode_is() { [ "$(ctr stat -c '%U:%G %a' "$1")" = "$2" ]; }
check "the environment file is root's alone: root 0600" mode_is /etc/default/korvi-pumping-logger "root:root 600"
check "the settings directory is korvi 0750" mode_is /etc/korvi-gateway "korvi:korvi 750"
check "the working directory is korvi 0700" mode_is "$state" "korvi:korvi 700"
check "korvi-pumping-logger-ctl --version shows the package's version" ctl_shows_version
check "the system user korvi exists without login" sh -c "nsenter -t $init -a getent passwd korvi | grep -q ':$state:/usr/sbin/nologin$'"
check "the unit is enabled and started" wait_for 30 sh -c "nsenter -t $init -a systemctl is-enabled $unit >/dev/null &&
  nsenter -t $init -a systemctl show -P ActiveState $unit | grep -qE '^(activating|active)$'"
check "without a PLC it stays activating and says why in its status" \
  wait_for 30 sh -c "nsenter -t $init -a systemctl status $unit | grep -q 'Status: \"PLC opc.tcp://localhost:4840 not reachable (None)'"
check "it wrote the settings file" wait_for 20 test -f "$merged$settings"
runtime_dir_holds_metrics() {
  [ "$(ctr stat -c '%U:%G %a' /run/korvi-pumping-logger 2>/dev/null)" = "korvi:korvi 755" ] && ctr test -f "$metrics_file"
}
check "its runtime directory is korvi 0755 and holds the metrics file" wait_for 20 runtime_dir_holds_metrics
# A gateway without a battery-backed clock starts it once the clock is set, where time-wait-sync is enabled.
wants_time_sync() {
  ctr systemctl show -P After "$unit" | grep -qw time-sync.target &&
    ctr systemctl show -P Wants "$unit" | grep -qw time-sync.target
}
check "the unit wants and starts after time-sync.target" wants_time_sync

# Test mode through the environment file.
cat >"$merged/etc/default/korvi-pumping-logger" <<EOF
TEST_MODE=true
KORVI_API_CONNECTION_STRING=http://127.0.0.1:$receiver_port/v1
KORVI_CLIENT_ID=gw-test
KORVI_API_TOKEN=t0ken
EOF
check "restarted in test mode it becomes ready" ctr timeout 60 systemctl restart "$unit"
check "test-mode points arrive at the cloud API" wait_for 30 sh -c "[ \$(grep -c 'gw-test/values point:' '$work/receiver.out') -ge 2 ]"
check "systemctl status shows the status line" \
  wait_for 15 sh -c "nsenter -t $init -a systemctl status $unit | grep -qE 'Status: \"Test mode, no PLC; 0 points buffered; last delivery [0-9:]{8}\"'"

# Orderly stop and start.
check "systemctl stop ends it gracefully: inactive (dead), not failed" sh -c "
  nsenter -t $init -a timeout 100 systemctl stop $unit &&
  nsenter -t $init -a systemctl status $unit | grep -q 'Active: inactive (dead)'"
check "its shutdown line is in the journal" sh -c "nsenter -t $init -a journalctl -u $unit --no-pager -o cat |
  grep -q '^pumping-logger[0-9/]* [0-9:]* Recieved terminate, graceful shutdown interrupt$'"
check "it starts again" ctr timeout 60 systemctl start "$unit"

# Ends that systemd repairs.
pid=$(main_pid)
ctr sh -c "kill -9 $pid"
check "after kill -9 systemd starts it again" wait_for 30 sh -c "
  p=\$(nsenter -t $init -a systemctl show -P MainPID $unit); [ \"\$p\" != 0 ] && [ \"\$p\" != $pid ] &&
  nsenter -t $init -a systemctl show -P ActiveState $unit | grep -qx active"
pid=$(main_pid)
ctr sh -c "kill -STOP $pid"
check "a hung process (kill -STOP) is ended by the watchdog and started again" wait_for 75 sh -c "
  p=\$(nsenter -t $init -a systemctl show -P MainPID $unit); [ \"\$p\" != 0 ] && [ \"\$p\" != $pid ] &&
  nsenter -t $init -a systemctl show -P ActiveState $unit | grep -qx active"
check "the journal names the watchdog" sh -c "nsenter -t $init -a journalctl -u $unit --no-pager | grep -q 'Watchdog timeout'"
echo "working directory after the watchdog's SIGABRT:"; ctr ls -la "$state"

# A secured PLC: trust its certificate, then write the settings file, which ends the service with status 0.
mkdir -p "$merged/etc/korvi-gateway/pki/trusted"
cp "$work/plc-pki/server-pki/own/certs/certificate.pem" "$merged/etc/korvi-gateway/pki/trusted/plc-sim.pem"
cat >"$merged/etc/default/korvi-pumping-logger" <<EOF
KORVI_API_CONNECTION_STRING=http://127.0.0.1:$receiver_port/v1
KORVI_PUMPING_LOGGER_METRICS_FILE=$metrics_file
EOF
cat >"$work/settings.yaml" <<EOF
korvi_api_connection_string: http://127.0.0.1:$receiver_port/v1
korvi_client_id: gw-test
korvi_api_token: t0ken
opcua_ip_address: 127.0.0.1
opcua_port: "$plc_port"
opcua_tls_enabled: true
opcua_username: plcuser
opcua_password: plcpass
test_mode: false
debug_mode: false
trace_mode: false
sentry_organisation: ""
EOF
cp "$work/settings.yaml" "$merged/var/tmp/settings.yaml"
pid=$(main_pid)
restarts=$(ctr systemctl show -P NRestarts "$unit")
since=$(date +%s)
ctr sh -c "cat /var/tmp/settings.yaml >$settings"
check "writing the settings file makes it exit with status 0" wait_for 20 sh -c "
  nsenter -t $init -a journalctl -u $unit --no-pager -o cat --since @$since >'$work/change.log' &&
  grep -q '^time=.* msg=\"Configuration file was changed: $settings' '$work/change.log' &&
  grep -q 'Deactivated successfully' '$work/change.log' && ! grep -q 'Failed with result' '$work/change.log'"
check "and systemd starts it again" wait_for 30 sh -c "
  [ \$(nsenter -t $init -a systemctl show -P NRestarts $unit) -gt $restarts ] &&
  [ \$(nsenter -t $init -a systemctl show -P MainPID $unit) != $pid ]"
check "connected to the PLC over Basic256Sha256 it becomes ready" wait_for 90 state_is active
check "its status names the PLC and the security" sh -c "nsenter -t $init -a systemctl show -P StatusText $unit |
  grep -q '^PLC opc.tcp://127.0.0.1:$plc_port connected (Basic256Sha256); '"
check "pumping events of the PLC arrive at the cloud API" wait_for 40 sh -c "
  [ \$(grep -c 'gw-test/values point:.*Pumpstation' '$work/receiver.out') -ge 1 ]"
# The fleet metrics through the real node exporter, after those events.
scraped() {
  metrics >"$work/metrics.out" 2>/dev/null &&
    grep -qx 'node_textfile_scrape_error 0' "$work/metrics.out" &&
    grep -q '^korvi_pumping_logger_last_delivery_timestamp_seconds ' "$work/metrics.out"
}
check "the node exporter reads the metrics file through the link with node_textfile_scrape_error 0" wait_for 30 scraped
check "the service wrote the metrics file without a warning" sh -c "! nsenter -t $init -a journalctl -u $unit --no-pager -o cat |
  grep -q 'Metrics file not written'"
value() { awk -v n="$1" '$1 == n { print $2 }' "$work/metrics.out"; }
version=$(ctr dpkg-query -W -f='${Version}' korvi-pumping-logger)
now=$(date +%s)
start=$(value korvi_pumping_logger_start_time_seconds)
check "it shows the version, the PLC link and no moved-aside buffer" sh -c "
  grep -qx 'korvi_pumping_logger_build_info{version=\"${version%%-*}\"} 1' '$work/metrics.out' &&
  grep -qx 'korvi_pumping_logger_plc_connected 1' '$work/metrics.out' &&
  grep -qx 'korvi_pumping_logger_broken_buffers 0' '$work/metrics.out'"
delivered=$(value 'korvi_pumping_logger_events_total{outcome="delivered"}')
check "it counts the delivered events ($delivered), the accepted API requests and the connect" sh -c "
  $(declare -f at_least); at_least '$delivered' 1 &&
  at_least '$(value 'korvi_pumping_logger_api_requests_total{result="ok"}')' '$delivered' &&
  at_least '$(value korvi_pumping_logger_plc_connects_total)' 1"
check "its last event and last delivery lie between the start and now" sh -c "
  $(declare -f at_least);
  at_least '$(value korvi_pumping_logger_last_event_timestamp_seconds)' '$start' &&
  at_least '$(value korvi_pumping_logger_last_delivery_timestamp_seconds)' '$start' &&
  at_least '$now' '$(value korvi_pumping_logger_last_delivery_timestamp_seconds)'"
check "it shows both certificates' expiry in the future" sh -c "
  $(declare -f at_least);
  at_least '$(value korvi_pumping_logger_client_certificate_expiry_timestamp_seconds)' $((now + 300 * 86400)) &&
  at_least '$(value korvi_pumping_logger_plc_certificate_expiry_timestamp_seconds)' '$now'"
sleep 3
rss=$(ctr sh -c "grep VmRSS /proc/$(main_pid)/status" | awk '{print $2}')
echo "RSS of the service between events: ${rss} KiB"

# Owners and modes.
check "settings file korvi 0600" mode_is "$settings" "korvi:korvi 600"
check "client key korvi 0600" mode_is "$state/key.pem" "korvi:korvi 600"
check "client certificate owned by korvi" sh -c "nsenter -t $init -a stat -c %U $state/cert.pem | grep -qx korvi"
check "node map owned by korvi" sh -c "nsenter -t $init -a stat -c %U /etc/korvi-gateway/pumping-logger-nodes.yaml | grep -qx korvi"
check "log file owned by korvi" sh -c "nsenter -t $init -a stat -c %U /var/log/korvi-pumping-logger/korvi-pumping-logger.log | grep -qx korvi"
check "point buffer korvi 0700" mode_is "$buffer" "korvi:korvi 700"
check "settings directory korvi 0750" mode_is /etc/korvi-gateway "korvi:korvi 750"

# A stopped service takes its runtime directory along: the link leads nowhere and the node exporter shows
# no figure of it (with a scrape error); started again, the figures are back.
stop_removes_runtime_dir() { ctr timeout 100 systemctl stop "$unit" && ! ctr test -e /run/korvi-pumping-logger; }
stopped_unseen() {
  metrics >"$work/metrics-stopped.out" 2>/dev/null && grep -qx 'node_textfile_scrape_error 1' "$work/metrics-stopped.out" &&
    ! grep -q '^korvi_pumping_logger_' "$work/metrics-stopped.out"
}
started_seen() { ctr timeout 90 systemctl start "$unit" && wait_for 30 scraped; }
check "systemctl stop removes the runtime directory with the metrics file" stop_removes_runtime_dir
check "while it is stopped the node exporter shows no korvi_pumping_logger_ figure and a scrape error" stopped_unseen
check "started again, its figures are back without a scrape error" started_seen

exposure=$(ctr systemd-analyze security --no-pager "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure $exposure"
check "systemd-analyze security exposure at most 2.0" sh -c "
  nsenter -t $init -a systemd-analyze security --threshold=20 --no-pager $unit >/dev/null 2>&1"

# Upgrade over a running service with buffered points.
receiver 503
check "points are buffered while the API refuses them" wait_for 60 sh -c "[ \"\$(nsenter -t $init -a $as_korvi mdb_stat $buffer |
  sed -n 's/^ *Entries: *//p' | head -n 1)\" -ge 2 ]"
buffered_figures_match() {
  local n
  n=$(buffered)
  [ -n "$n" ] && [ "$(figure korvi_pumping_logger_buffered_points)" = "$n" ] &&
    at_least "$(figure 'korvi_pumping_logger_events_total{outcome="buffered"}')" 1 &&
    at_least "$(figure 'korvi_pumping_logger_api_requests_total{result="failed"}')" 1 &&
    at_least "$(figure korvi_pumping_logger_oldest_buffered_point_timestamp_seconds)" "$start"
}
check "the node exporter shows the buffered points, their oldest time and the refused requests" \
  wait_for 30 buffered_figures_match
check "korvi-pumping-logger-ctl status shows the PLC link and the buffered points" sh -c "
  nsenter -t $init -a korvi-pumping-logger-ctl status >'$work/ctl-status.out' &&
  grep -q '^service: running (process ' '$work/ctl-status.out' &&
  grep -q '^plc: connected (opc.tcp://[^,]*, Basic256Sha256) since ' '$work/ctl-status.out' &&
  grep -qE '^buffered_points: [1-9]' '$work/ctl-status.out'"
check "a root korvi-pumping-logger-ctl status leaves every file of the buffer korvi's" sh -c "
  [ -z \"\$(nsenter -t $init -a find $buffer ! -user korvi)\" ]"
# korvi turns lock.mdb, which LMDB opens for writing even to read, into a link to a file of root's; the
# service keeps its open lock file (saved under a second name and put back afterwards).
ctr sh -c "printf 'root secret\n' >/var/tmp/korvi-victim && chmod 0600 /var/tmp/korvi-victim &&
  ln $buffer/lock.mdb $buffer/lock.mdb.kept && $as_korvi ln -sfn /var/tmp/korvi-victim $buffer/lock.mdb"
ctr korvi-pumping-logger-ctl status >"$work/ctl-link.out" 2>&1 || true
check "a root korvi-pumping-logger-ctl status writes nothing through a lock.mdb link of korvi's" sh -c "
  [ \"\$(nsenter -t $init -a cat /var/tmp/korvi-victim)\" = 'root secret' ] &&
  grep -q 'Permission denied' '$work/ctl-link.out'"
ctr mv -f "$buffer/lock.mdb.kept" "$buffer/lock.mdb"
ctr $as_korvi mdb_dump -p "$buffer" | grep -o '"time":"[^"]*"' | sort -u >"$work/buffered.times"
keep="$settings /etc/korvi-gateway/pumping-logger-nodes.yaml $state/cert.pem $state/key.pem /etc/korvi-gateway/pki/trusted/plc-sim.pem"
# shellcheck disable=SC2086
ctr md5sum $keep >"$work/kept.before"
rm -rf "$work/repack"
dpkg-deb -R "$deb" "$work/repack"
sed -i 's/^Version: .*/&+upgrade1/' "$work/repack/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/repack" "$merged/var/tmp/upgrade.deb" >/dev/null
# An ACL entry that gave korvi write access to the textfile directory (an operator's, of an older layout):
# the upgrade removes it. The restart keeps the runtime directory.
ctr setfacl -m u:korvi:rwx,d:u:korvi:rwx "$textfile_dir"
runtime_dir_inode=$(ctr stat -c %i /run/korvi-pumping-logger 2>/dev/null || true)
pid=$(main_pid)
ctr dpkg -i --force-confdef --force-confold /var/tmp/upgrade.deb >>"$work/dpkg.out" 2>&1 || true
check "the upgrade installs" sh -c "nsenter -t $init -a dpkg-query -W -f='\${Version}' korvi-pumping-logger | grep -q '+upgrade1$'"
check "the upgrade restarts the service" wait_for 90 sh -c "
  [ \$(nsenter -t $init -a systemctl show -P MainPID $unit) != $pid ] &&
  nsenter -t $init -a systemctl show -P ActiveState $unit | grep -qx active"
acl_dropped() {
  korvi_cannot_write_textfile_dir && ! ctr getfacl -c "$textfile_dir" 2>/dev/null | grep -q korvi &&
    grep -q "korvi-pumping-logger: removed korvi's entry from the ACL of $textfile_dir" "$work/dpkg.out"
}
runtime_dir_kept() { metrics_linked && [ "$(ctr stat -c %i /run/korvi-pumping-logger 2>/dev/null)" = "$runtime_dir_inode" ]; }
check "the upgrade removes korvi's ACL entries from the textfile directory and says so" acl_dropped
check "the upgrade keeps the link, and the restart the runtime directory" runtime_dir_kept
# shellcheck disable=SC2086
check "settings, node map, certificate, key and trust store are unchanged" sh -c "
  nsenter -t $init -a md5sum $keep | cmp -s - '$work/kept.before'"
check "the buffered points survived the upgrade" sh -c "nsenter -t $init -a $as_korvi mdb_dump -p $buffer |
  grep -o '\"time\":\"[^\"]*\"' | sort -u | comm -23 '$work/buffered.times' - | { ! grep -q .; }"
receiver 200
resent() {
  local t
  while read -r t; do grep -qF "$t" "$work/receiver.out" || return 1; done <"$work/buffered.times"
}
check "after the restart they are sent again ($(wc -l <"$work/buffered.times") points)" wait_for 60 resent
check "and the buffer empties" wait_for 30 sh -c "[ \"\$(nsenter -t $init -a $as_korvi mdb_stat $buffer |
  sed -n 's/^ *Entries: *//p' | head -n 1)\" = 0 ]"

# Purge with points left.
receiver 503
wait_for 60 sh -c "[ \"\$(nsenter -t $init -a $as_korvi mdb_stat $buffer | sed -n 's/^ *Entries: *//p' | head -n 1)\" -ge 1 ]" || true
ctr dpkg --purge korvi-pumping-logger >"$work/purge.out" 2>&1 || true
left=$(buffered)
check "purge removes the package" not_installed
check "purge keeps the buffer with its $left points and says so" sh -c "[ '${left:-0}' -ge 1 ] &&
  grep -q 'korvi-pumping-logger: the point buffer $buffer still holds $left undelivered point' '$work/purge.out'"
check "purge removes settings, node map, certificate, key and logs" sh -c "
  [ ! -e '$merged$settings' ] && [ ! -e '$merged/etc/korvi-gateway/pumping-logger-nodes.yaml' ] &&
  [ ! -e '$merged$state/key.pem' ] && [ ! -e '$merged$state/cert.pem' ] &&
  [ ! -e '$merged/var/log/korvi-pumping-logger' ]"
check "the service is gone" sh -c "! nsenter -t $init -a systemctl is-active -q $unit"
check "purge removes the link from the textfile directory" sh -c "! nsenter -t $init -a test -L $metrics_link &&
  nsenter -t $init -a test -d $textfile_dir"

# The node exporter installed after the package: the textfile directory it brings triggers the link.
ctr apt-get purge -y -qq prometheus-node-exporter >>"$work/node-exporter.out" 2>&1 || true
install_package
installed_without_exporter() { installed && ! ctr test -e "$textfile_dir"; }
check "installed again over the kept buffer, without a node exporter" installed_without_exporter
install_node_exporter
check "the node exporter installed afterwards gets the link" metrics_linked

# Purge again, over links that korvi planted: lock.mdb to a file of root's (mdb_stat opens it for writing),
# the trust store to a directory of root's (purge removes pki/rejected); and over one that the prometheus
# user, owner of /var/lib/prometheus, put in place of the textfile directory: to a directory of root's.
ctr systemctl stop "$unit"
ctr sh -c "mkdir -p /var/tmp/korvi-victim-dir && setpriv --reuid=prometheus --regid=prometheus --clear-groups -- sh -c \
  'mv $textfile_dir $textfile_dir.real && ln -s /var/tmp/korvi-victim-dir $textfile_dir'"
ctr dpkg-trigger --no-await "$textfile_dir"
ctr dpkg --triggers-only --pending >"$work/trigger-links.out" 2>&1 || true
check "the trigger makes no link through the prometheus user's link, and says why" sh -c "
  [ -z \"\$(ls -A '$merged/var/tmp/korvi-victim-dir')\" ] &&
  grep -q 'korvi-pumping-logger: $textfile_dir is not a directory of root' '$work/trigger-links.out'"
ctr ln -s "$metrics_file" /var/tmp/korvi-victim-dir/korvi_pumping_logger.prom
ctr sh -c "printf 'root secret\n' >/var/tmp/korvi-victim && chmod 0600 /var/tmp/korvi-victim &&
  mkdir -p /var/tmp/korvi-victim-pki/rejected && echo cert >/var/tmp/korvi-victim-pki/rejected/keep.der &&
  mv /etc/korvi-gateway/pki /etc/korvi-gateway/pki.admin && $as_korvi ln -s /var/tmp/korvi-victim-pki /etc/korvi-gateway/pki &&
  $as_korvi ln -sfn /var/tmp/korvi-victim $buffer/lock.mdb"
ctr dpkg --purge korvi-pumping-logger >"$work/purge-links.out" 2>&1 || true
check "purge over planted links removes the package" not_installed
check "purge writes nothing through korvi's lock.mdb link and keeps the buffer it cannot count" sh -c "
  [ \"\$(nsenter -t $init -a cat /var/tmp/korvi-victim)\" = 'root secret' ] &&
  nsenter -t $init -a test -f $buffer/data.mdb &&
  grep -q 'korvi-pumping-logger: the point buffer $buffer is kept: its points could not be' '$work/purge-links.out'"
check "purge removes nothing through korvi's pki link" test -f "$merged/var/tmp/korvi-victim-pki/rejected/keep.der"
check "purge removes nothing through the prometheus user's link" test -L "$merged/var/tmp/korvi-victim-dir/korvi_pumping_logger.prom"

echo "idle RSS ${rss} KiB; exposure $exposure; test-package took $(($(date +%s) - started)) s"
if [ "$failed" != 0 ]; then
  echo "--- dpkg"; cat "$work/dpkg.out" "$work/purge.out" "$work/trigger-links.out" "$work/purge-links.out" 2>/dev/null
  echo "--- ctl status over a link"; cat "$work/ctl-link.out" 2>/dev/null
  echo "--- journal"; journal | tail -n 150
  echo "--- receiver"; tail -n 30 "$work/receiver.out"
  echo "--- node exporter"; cat "$work/node-exporter.out" 2>/dev/null; metrics 2>&1 | grep -E '^(node_textfile|korvi)|Error' | head -n 40
  ctr systemctl status --no-pager prometheus-node-exporter 2>&1 | head -n 12
  ctr sh -c 'ls -la /var/lib/prometheus/node-exporter; getfacl /var/lib/prometheus/node-exporter' 2>&1
  journal | grep -i 'metrics' | head -n 5
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
