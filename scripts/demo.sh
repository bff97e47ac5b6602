#!/usr/bin/env bash
# Builds tarsio_demo and runs it until Ctrl-C.
#   scripts/demo.sh [ProductKey DeviceName DeviceSecret]
# The data directory (with the two sample pictures) and the log directory live
# under build/demo-run/. Endpoints are build-time settings (TARSIO_MQTT_HOST,
# TARSIO_HTTP2_HOST, ...): pass them as -D options in TARSIO_DEMO_CMAKE_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

./scripts/setup.sh
# shellcheck disable=SC2086
cmake -S "$ROOT" -B build/native -DTARSIO_WERROR=ON ${TARSIO_DEMO_CMAKE_ARGS:-} >/dev/null
cmake --build build/native -j "$(nproc 2>/dev/null || echo 2)" --target tarsio_demo

RUN=build/demo-run
mkdir -p "$RUN/data" "$RUN/logs"
cp sample/pictures/match_success.png sample/pictures/match_failed.png "$RUN/data/"

PRODUCT_KEY=${1:-demoProduct}
DEVICE_NAME=${2:-demoDevice}
DEVICE_SECRET=${3:-demoSecret0123456789}
echo "logs: $RUN/logs/log/log.INFO   (Ctrl-C stops the demo)"
exec build/native/sample/tarsio_demo "$PRODUCT_KEY" "$DEVICE_NAME" "$DEVICE_SECRET" \
  "$ROOT/$RUN/data" "$ROOT/$RUN/logs"
