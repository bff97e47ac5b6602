#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every libFuzzer target for a bounded time on the committed seed corpus.
#   fuzz/run.sh <builddir> <seconds per target>
# New inputs go to a scratch directory; the committed corpus stays unchanged.
# A longer run, e.g. ten minutes per target:  fuzz/run.sh build/fuzz 600
set -euo pipefail
BUILD=${1:?usage: fuzz/run.sh <builddir> <seconds>}
SECS=${2:-10}
HERE=$(cd "$(dirname "$0")" && pwd)
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
for t in mqtt_recv mqtt_props core_json_value http_recv http_parse \
         mqtt_connack dm_recv http2_headers service_call store_json; do
  bin=$(find "$BUILD" -type f -name "fuzz_$t" -perm -u+x | head -n1)
  if [ -z "$bin" ]; then echo "fuzz_$t not built in $BUILD" >&2; exit 1; fi
  bin=$(realpath "$bin")
  mkdir -p "$SCRATCH/$t"
  echo "--- fuzz_$t for ${SECS}s"
  if ! (cd "$SCRATCH" && "$bin" -max_total_time="$SECS" -rss_limit_mb=1024 -malloc_limit_mb=256 \
        -print_final_stats=1 "$SCRATCH/$t" "$HERE/corpus/$t" >"$SCRATCH/$t.log" 2>&1); then
    tail -n 60 "$SCRATCH/$t.log" >&2
    echo "fuzz_$t failed" >&2
    exit 1
  fi
  tail -n 8 "$SCRATCH/$t.log"
done
echo "fuzz: all targets ran clean"
