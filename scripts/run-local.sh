#!/usr/bin/env bash
# Builds the service and its control tool and runs the service in test mode against a local API receiver on
# loopback, until Ctrl-C. With --plc it runs outside test mode instead, against the PLC simulator
# (tools/plc-sim.js) on a free loopback port, which raises a pumping event every 10 s and shows the request
# status the service answers.
#
# Every run gets a scratch directory (printed at start; KORVI_RUN_DIR chooses one): the service's working
# directory, its point buffer, settings, log, and the receiver's output. As root the service runs in a private
# mount namespace in which /etc, /var/lib and /var/log are overlays on a tmpfs and /etc/korvi-gateway,
# /var/lib/korvi-gateway and /var/log/korvi-pumping-logger are directories of the scratch directory: the run
# leaves nothing outside it. Without root it runs directly and falls back to files in its working directory.
#
# Like systemd, the script starts the service again 5 s after it ends (for example after its settings file
# was edited, which ends it with status 0); only Ctrl-C ends the run.
#   KORVI_API_STATUS=503 scripts/run-local.sh   # the receiver refuses every point: watch them be buffered
#   KORVI_BUILD_DIR=build-x scripts/run-local.sh  # build somewhere other than build/
#   scripts/run-local.sh --plc                    # live handshake with the PLC simulator
#   scripts/run-local.sh --plc-tls                # the same over Basic256Sha256 with a user name; the
#                                                 # simulator offers every policy, so
#                                                 # KORVI_PUMPING_LOGGER_SECURITY_POLICY=best picks another
#   scripts/run-local.sh --ctl status             # korvi-pumping-logger-ctl against the running demo (the
#                                                 # newest one, or KORVI_RUN_DIR's), in its namespace and
#                                                 # with its environment
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)
build_dir=${KORVI_BUILD_DIR:-build}
restart_after=5  # RestartSec of packaging/korvi-pumping-logger.service

# The process that runs the service over and over for the scratch directory $1 (the newest when empty):
# its id, or nothing when none runs.
find_run() {
  local want=$1 pid best='' best_start=0 start
  for cmdline in /proc/[0-9]*/cmdline; do
    pid=${cmdline#/proc/}
    pid=${pid%/cmdline}
    mapfile -d '' -t args 2>/dev/null <"$cmdline" || continue
    if [ "${#args[@]}" -lt 3 ] || [ "${args[-2]}" != --service-loop ] || [[ "${args[-3]}" != */run-local.sh ]]; then
      continue
    fi
    if [ -n "$want" ]; then
      [ "${args[-1]}" = "$want" ] && { echo "$pid"; return; }
      continue
    fi
    start=$(awk '{print $22}' "/proc/$pid/stat" 2>/dev/null) || continue
    if [ "$start" -gt "$best_start" ]; then best=$pid best_start=$start; fi
  done
  echo "$best"
}

case "${1:-}" in
  --service-loop)
    # Internal: runs in the scratch directory, as root inside the run's own mount namespace.
    work=$2
    cd "$work"
    if [ "${KORVI_RUN_NAMESPACE:-}" = 1 ]; then
      mkdir -p "$work/.namespace"
      mount -t tmpfs -o mode=0700 korvi-run "$work/.namespace"
      for top in /etc /var/lib /var/log; do
        layer="$work/.namespace/${top//\//_}"
        mkdir -p "$layer/upper" "$layer/work"
        mount -t overlay overlay -o "lowerdir=$top,upperdir=$layer/upper,workdir=$layer/work" "$top"
      done
      mkdir -p /etc/korvi-gateway /var/lib/korvi-gateway /var/log/korvi-pumping-logger
      mount --bind "$work/etc" /etc/korvi-gateway
      mount --bind "$work/lib" /var/lib/korvi-gateway
      mount --bind "$work/log" /var/log/korvi-pumping-logger
    fi
    # As root the service runs as the demo's service user, as systemd runs it as korvi.
    as_user=()
    if [ "$(id -u)" = 0 ] && [ -n "${KORVI_PUMPING_LOGGER_USER:-}" ]; then
      as_user=(setpriv --reuid="$KORVI_PUMPING_LOGGER_USER" --regid="$(id -g "$KORVI_PUMPING_LOGGER_USER")"
               --init-groups --inh-caps=-all --)
    fi
    interrupted=false
    trap 'interrupted=true' INT  # Ctrl-C reaches the service (its orderly shutdown) and this loop alike
    while :; do
      set +e
      "${as_user[@]}" "$BIN"
      status=$?
      set -e
      if $interrupted; then exit "$status"; fi
      echo "run-local: service ended with status $status; starting it again in $restart_after s, as systemd" \
           "would (Ctrl-C ends the run)"
      sleep "$restart_after" || true
      if $interrupted; then exit "$status"; fi
    done
    ;;
  --ctl)
    shift
    cmake --build "$build_dir" --target korvi-pumping-logger-ctl >/dev/null
    pid=$(find_run "${KORVI_RUN_DIR:-}")
    if [ -z "$pid" ]; then
      echo "run-local: no demo runs${KORVI_RUN_DIR:+ in $KORVI_RUN_DIR}; start one with scripts/run-local.sh" >&2
      exit 1
    fi
    mapfile -d '' -t args <"/proc/$pid/cmdline"
    work=${args[-1]}
    mapfile -d '' -t service_env <"/proc/$pid/environ"
    run=(env -i "${service_env[@]}")
    if [ "$(readlink "/proc/$pid/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ]; then
      run+=(nsenter --target "$pid" --mount --)
    fi
    exec "${run[@]}" "$root_dir/$build_dir/korvi-pumping-logger-ctl" -C "$work" "$@"
    ;;
  --plc) live=true tls=false ;;
  --plc-tls) live=true tls=true ;;
  "") live=false tls=false ;;
  *) echo "usage: scripts/run-local.sh [--plc | --plc-tls | --ctl COMMAND...]" >&2; exit 2 ;;
esac

if [ "$(id -u)" = 0 ]; then
  scripts/install-deps.sh
else
  echo "run-local: not root, so dependencies are not installed (scripts/install-deps.sh needs root)" >&2
fi

cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target korvi-pumping-logger korvi-pumping-logger-ctl
bin="$root_dir/$build_dir/korvi-pumping-logger"

work=${KORVI_RUN_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/korvi-run.XXXXXX")}
mkdir -p "$work/etc" "$work/lib" "$work/log"
work=$(cd "$work" && pwd)
if [ -n "$(find_run "$work")" ]; then
  echo "run-local: a demo already runs in $work" >&2
  exit 1
fi
echo "run-local: scratch directory $work"

receiver_pid=
plc_pid=
cleanup() {
  if [ -n "$receiver_pid" ]; then kill "$receiver_pid" 2>/dev/null || true; fi
  if [ -n "$plc_pid" ]; then kill "$plc_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

rm -f "$work/receiver.port"
python3 tools/api-receiver.py --port 0 --port-file "$work/receiver.port" --status "${KORVI_API_STATUS:-200}" &
receiver_pid=$!
for _ in $(seq 100); do
  [ -s "$work/receiver.port" ] && break
  sleep 0.1
done
port=$(cat "$work/receiver.port")

if $live; then
  rm -f "$work/plc-sim.out"
  node tools/plc-sim.js --port 0 --simulate 10 --pki "$work/plc-pki" \
    --security-policies None,Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss >"$work/plc-sim.out" &
  plc_pid=$!
  plc_port=
  for _ in $(seq 300); do
    plc_port=$(sed -n 's/^plc-sim listening on opc\.tcp:\/\/[^:]*:\([0-9]*\).*/\1/p' "$work/plc-sim.out")
    [ -n "$plc_port" ] && break
    kill -0 "$plc_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$plc_port" ]; then
    echo "run-local: the PLC simulator did not start (is tools/node_modules installed?)" >&2
    exit 1
  fi
  echo "run-local: PLC simulator on opc.tcp://127.0.0.1:$plc_port, a pumping event every 10 s" \
       "(its \"plc-sim: requestStatus = ...\" lines show the service's answers)"
  export TEST_MODE=false
  export OPCUA_IP_ADDRESS=127.0.0.1
  export OPCUA_PORT="$plc_port"
  if $tls; then
    # The service trusts the simulator's certificate and signs in as its user.
    mkdir -p "$work/pki/trusted"
    cp "$work/plc-pki/server-pki/own/certs/certificate.pem" "$work/pki/trusted/plc-sim.pem"
    export KORVI_PUMPING_LOGGER_PKI_PATH="$work/pki"
    export OPCUA_TLS_ENABLED=true OPCUA_USERNAME=plcuser OPCUA_PASSWORD=plcpass
    echo "run-local: ${KORVI_PUMPING_LOGGER_SECURITY_POLICY:-Basic256Sha256} with SignAndEncrypt as user plcuser;" \
      "trust store $work/pki"
  else
    export OPCUA_TLS_ENABLED=false
  fi
else
  export TEST_MODE=true
fi
export KORVI_API_CONNECTION_STRING="http://127.0.0.1:$port/v1"
export KORVI_CLIENT_ID=local-gateway
export KORVI_API_TOKEN=local-token
export KORVI_PUMPING_LOGGER_STORAGE_PATH="$work/storage/bufferdb"
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy
if [ "$(id -u)" = 0 ]; then
  # The service runs as an unprivileged user that owns the scratch directory (nobody unless
  # KORVI_PUMPING_LOGGER_USER names another), as it runs as korvi on a gateway; the control tool run by
  # root (--ctl) becomes that user too. Its binary is copied in, so that the build tree need not be
  # reachable for that user.
  export KORVI_PUMPING_LOGGER_USER=${KORVI_PUMPING_LOGGER_USER:-nobody}
  mkdir -p "$work/bin"
  cp "$bin" "$work/bin/korvi-pumping-logger"
  bin="$work/bin/korvi-pumping-logger"
  chown -R "$KORVI_PUMPING_LOGGER_USER:$(id -g "$KORVI_PUMPING_LOGGER_USER")" "$work"
  echo "run-local: the service runs as $KORVI_PUMPING_LOGGER_USER"
fi
export BIN="$bin"

echo "run-local: the control tool against this run, from another terminal:" \
     "KORVI_RUN_DIR=$work scripts/run-local.sh --ctl status"
cd "$work"
set +e
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  KORVI_RUN_NAMESPACE=1 unshare -m --propagation private "$root_dir/scripts/run-local.sh" --service-loop "$work"
else
  "$root_dir/scripts/run-local.sh" --service-loop "$work"
fi
status=$?
echo "run-local: service ended with status $status; files are in $work"
exit $status
