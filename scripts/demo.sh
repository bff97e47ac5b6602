#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs tarsio_demo against the local cloud emulator (devcloud) until Ctrl-C:
# checks that the emulator's ports are free, sets up the emulator's state,
# registers the demo device, starts the emulator on loopback, builds the demo
# against it, runs it on a fresh data directory holding the two sample
# pictures, and stops the emulator by its pid when the demo ends.
#   scripts/demo.sh [--any-ports] [ProductKey DeviceName [DeviceSecret]]
# While it runs, open the web console (the URL is printed), or from another terminal:
#   scripts/devcloud.sh sync demoProduct demoDevice --group demo --pictures sample/pictures --wait
#   scripts/devcloud.sh events --follow
# Ports: DEVCLOUD_MQTT_PORT (9883), DEVCLOUD_HTTP2_PORT (9443), DEVCLOUD_FILES_PORT
# (9444), DEVCLOUD_HTTP_PORT (9445), DEVCLOUD_CONTROL_PORT (9446), DEVCLOUD_CONSOLE_PORT
# (9447); --any-ports takes free ones. The emulator's state: DEVCLOUD_STATE
# (devcloud/state).
# Each state directory and port set gets a build and run directory of its own
# (build/demo for the defaults, build/demo-<ports>[-s<state>] otherwise; under
# TARSIO_DEMO_DIR instead of build/ if set), and a run directory is used by one
# demo at a time, so a second demo never wipes the data of a running one.
# Extra CMake options for the demo build go in TARSIO_DEMO_CMAKE_ARGS; the build
# runs CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set. TARSIO_DEMO_PROGRAM runs
# a demo built elsewhere instead of building one (it gets the emulator's ports and
# CA in TARSIO_E2E_MQTT_PORT, TARSIO_E2E_HTTP2_PORT and TARSIO_E2E_CA_FILE, which
# the e2e build of the demo, tarsio_demo_e2e, reads).
# A TERM, HUP or INT is passed on to the build or the demo, which is waited for.
# TARSIO_DEMO_OUTBOX=1 switches the demo's result outbox on (guaranteed delivery), in
# the outbox directory beside the run directory, kept from run to run so that
# waiting results survive a restart.
set -euo pipefail
START_DIR=$PWD
cd "$(dirname "$0")/.."
ROOT=$PWD

say() { echo "demo: $*"; }
die() { echo "demo: $*" >&2; exit 1; }

ANY_PORTS=0
ARGS=()
for a in "$@"; do
  case $a in
    --any-ports) ANY_PORTS=1 ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option $a (see $0 --help)" ;;
    *) ARGS+=("$a") ;;
  esac
done

DEFAULT_STATE=$ROOT/devcloud/state
export DEVCLOUD_STATE=${DEVCLOUD_STATE:-$DEFAULT_STATE}
mkdir -p -m 700 "$DEVCLOUD_STATE"
DEVCLOUD_STATE=$(cd "$DEVCLOUD_STATE" && pwd)
DC=./scripts/devcloud.sh
PRODUCT_KEY=${ARGS[0]:-demoProduct}
DEVICE_NAME=${ARGS[1]:-demoDevice}
GIVEN_SECRET=${ARGS[2]:-}
MQTT_PORT=${DEVCLOUD_MQTT_PORT:-9883}
HTTP2_PORT=${DEVCLOUD_HTTP2_PORT:-9443}
FILES_PORT=${DEVCLOUD_FILES_PORT:-9444}
HTTP_PORT=${DEVCLOUD_HTTP_PORT:-9445}
CONTROL_PORT=${DEVCLOUD_CONTROL_PORT:-9446}
CONSOLE_PORT=${DEVCLOUD_CONSOLE_PORT:-9447}
# How to name this state directory in a command the user may copy.
STATE_PREFIX=""
if [ "$DEVCLOUD_STATE" != "$DEFAULT_STATE" ]; then STATE_PREFIX="DEVCLOUD_STATE=$DEVCLOUD_STATE "; fi

# Signals: passed on to the child in the foreground (build or demo) and its
# own children; the script ends once that child has ended. The EXIT trap
# stops the emulator.
CHILD=""
CAUGHT=""
on_signal() {
  CAUGHT=$1
  local sig=${FORWARD_AS:-$1}
  if [ -n "$CHILD" ]; then kill -s "$sig" -- "-$CHILD" 2>/dev/null || kill -s "$sig" "$CHILD" 2>/dev/null || true; fi
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP
signal_exit() {
  case $CAUGHT in INT) exit 130 ;; HUP) exit 129 ;; TERM) exit 143 ;; esac
}
# Runs a command in the background and waits for it, so that a signal reaches
# this script's trap (and the command) at once. The command gets a process
# group of its own (job control on for that moment): without it, a background
# command of a script starts with SIGINT ignored, and a build would not stop
# on Ctrl-C. Sets STATUS.
run_child() {
  set -m
  "$@" 9>&- &
  CHILD=$!
  set +m
  if [ -n "${ANNOUNCE:-}" ]; then say "$ANNOUNCE runs as pid $CHILD"; fi
  STATUS=0
  while :; do
    if wait "$CHILD"; then STATUS=0; else STATUS=$?; fi
    kill -0 "$CHILD" 2>/dev/null || break
  done
  CHILD=""
}

say "set-up: checking the Debian packages (scripts/setup.sh)"
./scripts/setup.sh demo

if [ -f "$DEVCLOUD_STATE/run.json" ] && run=$($DC status 2>/dev/null); then
  pid=$(sed -n 's/^ *"pid": \([0-9]*\).*/\1/p' <<<"$run" | tail -n 1)
  die "an emulator (pid ${pid:-?}) already runs for $DEVCLOUD_STATE; stop it with: ${STATE_PREFIX}scripts/devcloud.sh stop" \
    "(or give this demo a state directory of its own: DEVCLOUD_STATE=DIR $0)"
fi
signal_exit

# The build and run directory of this state directory and port set.
BASE=${TARSIO_DEMO_DIR:-$ROOT/build}
if [ "$ANY_PORTS" = 1 ]; then
  KEY=any
else
  KEY=$MQTT_PORT-$HTTP2_PORT
fi
NAME=demo
if [ "$KEY" != 9883-9443 ] || [ -n "$STATE_PREFIX" ]; then NAME=demo-$KEY; fi
if [ -n "$STATE_PREFIX" ]; then NAME=$NAME-s$(printf '%s' "$DEVCLOUD_STATE" | sha1sum | cut -c1-8); fi
BUILD=$BASE/$NAME
RUN=$BUILD/run
mkdir -p "$BUILD"
# One demo per run directory: the lock is held until this script ends.
exec 9>"$BUILD/demo.lock"
if ! flock -n 9; then
  die "another demo.sh uses $BUILD (state $DEVCLOUD_STATE); stop that one first"
fi

if [ "$ANY_PORTS" = 0 ]; then
  # Before the build: a taken port would only show after it.
  say "checking the emulator's ports on 127.0.0.1"
  if ! taken=$($DC check-ports --mqtt-port "$MQTT_PORT" --http2-port "$HTTP2_PORT" --files-port "$FILES_PORT" \
      --http-port "$HTTP_PORT" --control-port "$CONTROL_PORT" --console-port "$CONSOLE_PORT"); then
    while read -r _ name port what; do
      [ -n "$name" ] || continue
      var=DEVCLOUD_$(echo "$name" | tr '[:lower:]' '[:upper:]')_PORT
      echo "demo: port $port ($what) is taken by another program; choose another with $var=N $0, or use $0 --any-ports" >&2
    done <<<"$taken"
    exit 1
  fi
fi

# Emulator state: local CA and server certificate on first use, the demo device.
say "emulator state in $DEVCLOUD_STATE"
$DC init >/dev/null
DEVICE_SECRET=$($DC devices | awk -v pk="$PRODUCT_KEY" -v dn="$DEVICE_NAME" '$1 == pk && $2 == dn { print $3 }')
if [ -z "$DEVICE_SECRET" ]; then
  say "registering the device $PRODUCT_KEY/$DEVICE_NAME"
  if [ -n "$GIVEN_SECRET" ]; then
    DEVICE_SECRET=$($DC add-device "$PRODUCT_KEY" "$DEVICE_NAME" --secret "$GIVEN_SECRET" | awk '{ print $3 }')
  else
    DEVICE_SECRET=$($DC add-device "$PRODUCT_KEY" "$DEVICE_NAME" | awk '{ print $3 }')
  fi
elif [ -n "$GIVEN_SECRET" ] && [ "$GIVEN_SECRET" != "$DEVICE_SECRET" ]; then
  die "$PRODUCT_KEY/$DEVICE_NAME is registered with another secret; see ${STATE_PREFIX}scripts/devcloud.sh devices"
fi
signal_exit

if [ "$ANY_PORTS" = 1 ]; then
  ports=(--any-ports)
  say "starting the emulator on free ports"
else
  ports=(--mqtt-port "$MQTT_PORT" --http2-port "$HTTP2_PORT" --files-port "$FILES_PORT"
    --http-port "$HTTP_PORT" --control-port "$CONTROL_PORT" --console-port "$CONSOLE_PORT")
  say "starting the emulator: MQTT $MQTT_PORT, HTTP/2 $HTTP2_PORT, files $FILES_PORT, HTTP $HTTP_PORT," \
    "control $CONTROL_PORT, console $CONSOLE_PORT"
fi
$DC start --background "${ports[@]}" 9>&- | sed 's/^/demo: /'
EMULATOR_PID=$(sed -n 's/^ *"pid": \([0-9]*\),$/\1/p' "$DEVCLOUD_STATE/run.json")
stop_emulator() {
  kill "$EMULATOR_PID" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$EMULATOR_PID" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$EMULATOR_PID" 2>/dev/null || true
}
trap stop_emulator EXIT
port_of() { node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).ports[process.argv[2]])' \
  "$DEVCLOUD_STATE/run.json" "$1"; }
MQTT_PORT=$(port_of mqtt)
HTTP2_PORT=$(port_of http2)
CA=$DEVCLOUD_STATE/certs/ca.pem
signal_exit

if [ -n "${TARSIO_DEMO_PROGRAM:-}" ]; then
  DEMO=$TARSIO_DEMO_PROGRAM
  case $DEMO in /*) ;; *) DEMO=$START_DIR/$DEMO ;; esac
  export TARSIO_E2E_MQTT_PORT=$MQTT_PORT TARSIO_E2E_HTTP2_PORT=$HTTP2_PORT TARSIO_E2E_CA_FILE=$CA
  say "running $DEMO (not building one)"
else
  # The demo reaches the emulator on loopback and trusts only the emulator's CA.
  say "building the demo in ${BUILD#"$ROOT"/} (against 127.0.0.1:$MQTT_PORT and :$HTTP2_PORT)"
  # shellcheck disable=SC2086
  cmake -S "$ROOT" -B "$BUILD" -DTARSIO_WERROR=ON -DTARSIO_BUILD_TESTS=OFF \
    -DTARSIO_MQTT_HOST=127.0.0.1 -DTARSIO_MQTT_PORT="$MQTT_PORT" \
    -DTARSIO_HTTP2_HOST=127.0.0.1 -DTARSIO_HTTP2_PORT="$HTTP2_PORT" \
    -DTARSIO_CA_CERT_FILE="$CA" ${TARSIO_DEMO_CMAKE_ARGS:-} >/dev/null 9>&-
  jobs=()
  # cmake reads CMAKE_BUILD_PARALLEL_LEVEL itself when no -j is given.
  if [ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then jobs=(-j "$(nproc 2>/dev/null || echo 2)"); fi
  run_child cmake --build "$BUILD" "${jobs[@]}" --target tarsio_demo
  signal_exit
  [ "$STATUS" = 0 ] || exit "$STATUS"
  DEMO=$BUILD/sample/tarsio_demo
fi

rm -rf "$RUN"
mkdir -p "$RUN/data" "$RUN/logs"
cp sample/pictures/match_success.png sample/pictures/match_failed.png "$RUN/data/"

say "running tarsio_demo as $PRODUCT_KEY/$DEVICE_NAME; its log: ${RUN#"$ROOT"/}/logs/log/log.INFO"
say "sync from another terminal: ${STATE_PREFIX}scripts/devcloud.sh sync $PRODUCT_KEY $DEVICE_NAME --group demo --pictures sample/pictures --wait"
say "Ctrl-C stops the demo and the emulator"
DEMO_OPTIONS=()
if [ "${TARSIO_DEMO_OUTBOX:-0}" = 1 ]; then
  DEMO_OPTIONS=(--outbox "$BUILD/outbox")
  say "result outbox on: ${BUILD#"$ROOT"/}/outbox"
fi
signal_exit
# The demo stops cleanly (closing report cycle, teardown) only on SIGINT, so
# every stop signal reaches it as one.
FORWARD_AS=INT ANNOUNCE=tarsio_demo run_child "$DEMO" "$PRODUCT_KEY" "$DEVICE_NAME" "$DEVICE_SECRET" "$RUN/data" "$RUN/logs" \
  ${DEMO_OPTIONS[@]+"${DEMO_OPTIONS[@]}"}
# Stopped by a signal: the script's status names the signal it got.
signal_exit
exit "$STATUS"
