#!/usr/bin/env bash
# Runs tarsio_demo against the local cloud emulator (devcloud) until Ctrl-C:
# checks that the emulator's ports are free, sets up the emulator's state,
# registers the demo device, starts the emulator on loopback, builds the demo
# against it (build/demo), runs it on a fresh data directory holding the two
# sample pictures, and stops the emulator by its pid when the demo ends.
#   scripts/demo.sh [ProductKey DeviceName [DeviceSecret]]
# While it runs, open the web console (the URL is printed), or from another terminal:
#   scripts/devcloud.sh sync demoProduct demoDevice --group demo --pictures sample/pictures --wait
#   scripts/devcloud.sh events
# Ports: DEVCLOUD_MQTT_PORT (9883), DEVCLOUD_HTTP2_PORT (9443), DEVCLOUD_FILES_PORT
# (9444), DEVCLOUD_HTTP_PORT (9445), DEVCLOUD_CONTROL_PORT (9446), DEVCLOUD_CONSOLE_PORT
# (9447). Extra CMake options for the demo build go in TARSIO_DEMO_CMAKE_ARGS.
# TARSIO_DEMO_OUTBOX=1 switches the demo's result outbox on (guaranteed delivery), in
# build/demo/outbox, which is kept from run to run so that waiting results survive a restart.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

say() { echo "demo: $*"; }

export DEVCLOUD_STATE=${DEVCLOUD_STATE:-$ROOT/devcloud/state}
DC=./scripts/devcloud.sh
PRODUCT_KEY=${1:-demoProduct}
DEVICE_NAME=${2:-demoDevice}
MQTT_PORT=${DEVCLOUD_MQTT_PORT:-9883}
HTTP2_PORT=${DEVCLOUD_HTTP2_PORT:-9443}
FILES_PORT=${DEVCLOUD_FILES_PORT:-9444}
HTTP_PORT=${DEVCLOUD_HTTP_PORT:-9445}
CONTROL_PORT=${DEVCLOUD_CONTROL_PORT:-9446}
CONSOLE_PORT=${DEVCLOUD_CONSOLE_PORT:-9447}

say "set-up: checking the Debian packages (scripts/setup.sh)"
./scripts/setup.sh demo

if [ -f "$DEVCLOUD_STATE/run.json" ] && $DC status >/dev/null 2>&1; then
  echo "demo: an emulator already runs for $DEVCLOUD_STATE; stop it with: scripts/devcloud.sh stop" >&2
  exit 1
fi
# Before the build: a taken port would only show after it.
say "checking the emulator's ports on 127.0.0.1"
if ! taken=$($DC check-ports --mqtt-port "$MQTT_PORT" --http2-port "$HTTP2_PORT" --files-port "$FILES_PORT" \
    --http-port "$HTTP_PORT" --control-port "$CONTROL_PORT" --console-port "$CONSOLE_PORT"); then
  while read -r _ name port what; do
    [ -n "$name" ] || continue
    var=DEVCLOUD_$(echo "$name" | tr '[:lower:]' '[:upper:]')_PORT
    echo "demo: port $port ($what) is taken by another program; choose another with $var=N scripts/demo.sh" >&2
  done <<<"$taken"
  exit 1
fi

# Emulator state: local CA and server certificate on first use, the demo device.
say "emulator state in $DEVCLOUD_STATE"
$DC init >/dev/null
DEVICE_SECRET=$($DC devices | awk -v pk="$PRODUCT_KEY" -v dn="$DEVICE_NAME" '$1 == pk && $2 == dn { print $3 }')
if [ -z "$DEVICE_SECRET" ]; then
  say "registering the device $PRODUCT_KEY/$DEVICE_NAME"
  if [ -n "${3:-}" ]; then
    DEVICE_SECRET=$($DC add-device "$PRODUCT_KEY" "$DEVICE_NAME" --secret "$3" | awk '{ print $3 }')
  else
    DEVICE_SECRET=$($DC add-device "$PRODUCT_KEY" "$DEVICE_NAME" | awk '{ print $3 }')
  fi
elif [ -n "${3:-}" ] && [ "$3" != "$DEVICE_SECRET" ]; then
  echo "demo: $PRODUCT_KEY/$DEVICE_NAME is registered with another secret; see scripts/devcloud.sh devices" >&2
  exit 1
fi

# The demo reaches the emulator on loopback and trusts only the emulator's CA.
say "building the demo in build/demo (against 127.0.0.1:$MQTT_PORT and :$HTTP2_PORT)"
# shellcheck disable=SC2086
cmake -S "$ROOT" -B build/demo -DTARSIO_WERROR=ON -DTARSIO_BUILD_TESTS=OFF \
  -DTARSIO_MQTT_HOST=127.0.0.1 -DTARSIO_MQTT_PORT="$MQTT_PORT" \
  -DTARSIO_HTTP2_HOST=127.0.0.1 -DTARSIO_HTTP2_PORT="$HTTP2_PORT" \
  -DTARSIO_CA_CERT_FILE="$DEVCLOUD_STATE/certs/ca.pem" ${TARSIO_DEMO_CMAKE_ARGS:-} >/dev/null
cmake --build build/demo -j "$(nproc 2>/dev/null || echo 2)" --target tarsio_demo

RUN=build/demo/run
rm -rf "$RUN"
mkdir -p "$RUN/data" "$RUN/logs"
cp sample/pictures/match_success.png sample/pictures/match_failed.png "$RUN/data/"

say "starting the emulator: MQTT $MQTT_PORT, HTTP/2 $HTTP2_PORT, files $FILES_PORT, HTTP $HTTP_PORT," \
  "control $CONTROL_PORT, console $CONSOLE_PORT"
$DC start --background --mqtt-port "$MQTT_PORT" --http2-port "$HTTP2_PORT" --files-port "$FILES_PORT" \
  --http-port "$HTTP_PORT" --control-port "$CONTROL_PORT" --console-port "$CONSOLE_PORT" | sed 's/^/demo: /'
EMULATOR_PID=$(sed -n 's/^ *"pid": \([0-9]*\),$/\1/p' "$DEVCLOUD_STATE/run.json")
trap 'kill "$EMULATOR_PID" 2>/dev/null || true' EXIT

say "running tarsio_demo as $PRODUCT_KEY/$DEVICE_NAME; its log: $RUN/logs/log/log.INFO"
say "sync from another terminal: scripts/devcloud.sh sync $PRODUCT_KEY $DEVICE_NAME --group demo --pictures sample/pictures --wait"
say "Ctrl-C stops the demo and the emulator"
DEMO_OPTIONS=()
if [ "${TARSIO_DEMO_OUTBOX:-0}" = 1 ]; then
  DEMO_OPTIONS=(--outbox "$ROOT/build/demo/outbox")
  say "result outbox on: build/demo/outbox"
fi
status=0
build/demo/sample/tarsio_demo "$PRODUCT_KEY" "$DEVICE_NAME" "$DEVICE_SECRET" \
  "$ROOT/$RUN/data" "$ROOT/$RUN/logs" ${DEMO_OPTIONS[@]+"${DEMO_OPTIONS[@]}"} || status=$?
exit "$status"
