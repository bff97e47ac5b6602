#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The local cloud emulator's command line (devcloud/bin/devcloud.js), with its
# npm dependencies installed on first use. Examples:
#   scripts/devcloud.sh add-device pk1 door1          # prints: pk1 door1 SECRET
#   scripts/devcloud.sh start                         # foreground; Ctrl-C stops
#   scripts/devcloud.sh start --background            # returns once it listens
#   scripts/devcloud.sh call pk1 door1 QuerySyncPicSchedule
#   scripts/devcloud.sh sync pk1 door1 --group g1 --pictures DIR
#   scripts/devcloud.sh sync pk1 door1 --group g1 --pictures DIR --wait
#   scripts/devcloud.sh console-url                   # the web console, with its token
#   scripts/devcloud.sh events
#   scripts/devcloud.sh events --follow --device pk1/door1 --kind event,history
#   scripts/devcloud.sh kick pk1 door1                # close the device's connection
#   scripts/devcloud.sh stop
# State lives in $DEVCLOUD_STATE (default devcloud/state).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DC=$ROOT/devcloud
export DEVCLOUD_STATE=${DEVCLOUD_STATE:-$DC/state}
# Messages of the command line name this script, as the user typed it.
export DEVCLOUD_PROG=${DEVCLOUD_PROG:-$0}

if [ ! -d "$DC/node_modules" ] || [ "$DC/package-lock.json" -nt "$DC/node_modules/.package-lock.json" ]; then
  echo "devcloud: installing the emulator's npm packages (first run)..." >&2
  (cd "$DC" && npm ci --no-audit --no-fund --loglevel=error)
fi

if [ "${1:-}" = start ] && [[ " $* " == *" --background "* ]]; then
  args=()
  for a in "${@:2}"; do [ "$a" = --background ] || args+=("$a"); done
  # The state directory holds keys and the console's token: private.
  umask 077
  mkdir -p "$DEVCLOUD_STATE"
  log=$DEVCLOUD_STATE/devcloud.log
  if [ ! -f "$DEVCLOUD_STATE/certs/ca.pem" ]; then
    echo "devcloud: first run: creating the local CA and server certificate (a few seconds)" >&2
  fi
  rm -f "$DEVCLOUD_STATE/run.json"
  # A session of its own: Ctrl-C in the terminal (meant for a demo running in
  # the foreground) must not stop the emulator under it; "stop" or the pid does.
  detach=()
  if command -v setsid >/dev/null 2>&1; then detach=(setsid); fi
  "${detach[@]+"${detach[@]}"}" node "$DC/bin/devcloud.js" start "${args[@]+"${args[@]}"}" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 150); do
    if [ -f "$DEVCLOUD_STATE/run.json" ] && grep -q "\"pid\": $pid," "$DEVCLOUD_STATE/run.json"; then
      echo "devcloud running, pid $pid, log $log"
      echo "web console: $(node "$DC/bin/devcloud.js" console-url)"
      exit 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "devcloud did not start; see $log:" >&2
  tail -n 20 "$log" >&2
  kill "$pid" 2>/dev/null || true
  exit 1
fi

exec node "$DC/bin/devcloud.js" "$@"
