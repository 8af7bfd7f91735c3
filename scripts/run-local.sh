#!/usr/bin/env bash
# Builds the service and runs it in test mode against a local API receiver on loopback, until Ctrl-C.
# With --plc it runs outside test mode instead, against the PLC simulator (tools/plc-sim.js) on a free
# loopback port, which raises a pumping event every 10 s and shows the request status the service answers.
#
# Every run gets a scratch directory (printed at start; KORVI_RUN_DIR chooses one): the service's working
# directory, its point buffer, and the receiver's output. As root the service runs in a private mount
# namespace in which /etc/korvi-gateway, /var/lib/korvi-gateway and /var/log/korvi-pumping-logger are
# directories of the scratch directory, so the settings file and log it writes stay there too. Without root
# it runs directly and falls back to files in its working directory.
#   KORVI_API_STATUS=503 scripts/run-local.sh   # the receiver refuses every point: watch them be buffered
#   KORVI_BUILD_DIR=build-x scripts/run-local.sh  # build somewhere other than build/
#   scripts/run-local.sh --plc                    # live handshake with the PLC simulator
#   scripts/run-local.sh --plc-tls                # the same over Basic256Sha256 with a user name; the
#                                                 # simulator offers every policy, so
#                                                 # KORVI_PUMPING_LOGGER_SECURITY_POLICY=best picks another
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)

live=false
tls=false
case "${1:-}" in
  --plc) live=true ;;
  --plc-tls) live=true; tls=true ;;
  "") ;;
  *) echo "usage: scripts/run-local.sh [--plc | --plc-tls]" >&2; exit 2 ;;
esac

if [ "$(id -u)" = 0 ]; then
  scripts/install-deps.sh
else
  echo "run-local: not root, so dependencies are not installed (scripts/install-deps.sh needs root)" >&2
fi

build_dir=${KORVI_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target korvi-pumping-logger
bin="$root_dir/$build_dir/korvi-pumping-logger"

work=${KORVI_RUN_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/korvi-run.XXXXXX")}
mkdir -p "$work/etc" "$work/lib" "$work/log"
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
  echo "run-local: PLC simulator on opc.tcp://127.0.0.1:$plc_port, a pumping event every 10 s"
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

cd "$work"
# Ctrl-C reaches the service (its orderly shutdown) and the receiver alike.
set +e
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  mkdir -p /etc/korvi-gateway /var/lib/korvi-gateway /var/log/korvi-pumping-logger
  WORK="$work" BIN="$bin" unshare -m --propagation private sh -c '
    mount --bind "$WORK/etc" /etc/korvi-gateway &&
    mount --bind "$WORK/lib" /var/lib/korvi-gateway &&
    mount --bind "$WORK/log" /var/log/korvi-pumping-logger &&
    exec "$BIN"'
else
  "$bin"
fi
status=$?
echo "run-local: service ended with status $status; files are in $work"
exit $status
