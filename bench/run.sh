#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every benchmark and prints one table: ours against the peer (or the
# limit) a user would compare with, and the ratio, one line per figure.
# Each benchmark runs REPEAT times; the table shows the medians of ours and of
# the peer and the median of the per-run ratios (machines here are shared:
# absolute figures drift, a ratio within one run holds).
#   bench/run.sh                     all benchmarks, 3 runs each
#   bench/run.sh -r 5                5 runs each
#   bench/run.sh sync upload         only the named ones:
#                                    pictures sync memory upload handshake mqtt size
#   bench/run.sh --armhf             the features orders and the memory part
#                                    cross-built for armhf and run under qemu-arm
#                                    (one run), and emulated ratios against
#                                    OpenSSL's armhf tools (fetched once into
#                                    build/armhf-openssl, see armhf_openssl_root)
# Build directories: build/bench (native, Release), build/armhf-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
REPEAT=3
ARMHF=0
WHICH=()
while [ $# -gt 0 ]; do
  case $1 in
    -r) REPEAT=$2; shift 2 ;;
    --armhf) ARMHF=1; shift ;;
    pictures|sync|memory|upload|handshake|mqtt|size) WHICH+=("$1"); shift ;;
    *) echo "usage: bench/run.sh [-r N] [--armhf] [pictures|sync|memory|upload|handshake|mqtt|size]..." >&2; exit 2 ;;
  esac
done
[ ${#WHICH[@]} -gt 0 ] || WHICH=(pictures sync memory upload handshake mqtt size)
JOBS=4

machine() {
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)"
}

# OpenSSL's armhf command-line tool, for the emulated ratios: openssl:armhf
# cannot be installed beside the native openssl, so its two packages are
# fetched with `apt-get download` (the armhf architecture is added for the
# cross build) and unpacked with `dpkg -x` into a private root under build/,
# only when that root is missing; `qemu-arm -L <root>` then runs it (the armhf
# C library comes from the cross build's multiarch packages). Prints the root,
# or nothing when the packages could not be fetched.
armhf_openssl_root() {
  local dir=$ROOT/build/armhf-openssl
  if [ ! -x "$dir/root/usr/bin/openssl" ]; then
    rm -rf "$dir" && mkdir -p "$dir/debs"
    (cd "$dir/debs" && apt-get download openssl:armhf libssl3:armhf) >/dev/null 2>&1 || return 0
    for deb in "$dir"/debs/*.deb; do dpkg -x "$deb" "$dir/root"; done
  fi
  if [ -x "$dir/root/usr/bin/openssl" ]; then echo "$dir/root"; fi
}

# Emulated ratios of the armhf build, every side under qemu-arm: CRC-64
# against its former form; record sealing (Mbed TLS as the SDK builds it)
# against `openssl speed -evp`; full handshakes against Mbed TLS's own work
# and against `openssl s_time -new` to the same server (the native build's).
# The OpenSSL lines are armhf OpenSSL 3's tools (armhf_openssl_root).
armhf_ratios() {
  local native=build/bench
  cmake -S "$ROOT" -B $native -DCMAKE_BUILD_TYPE=Release -DTARSIO_BUILD_BENCH=ON -DTARSIO_BUILD_TESTS=OFF >/dev/null
  cmake --build $native -j $JOBS --target h2_bench_server >/dev/null
  cmake -S "$ROOT" -B $B -DTARSIO_BENCH_NATIVE_SERVER="$ROOT/$native/bench/h2_bench_server" >/dev/null 2>&1
  cmake --build $B -j $JOBS --target handshake_bench cipher_bench >/dev/null
  local root openssl=()
  root=$(armhf_openssl_root)
  if [ -n "$root" ]; then
    openssl=(qemu-arm -L "$root" "$root/usr/bin/openssl")
    echo "armhf OpenSSL under qemu-arm: $("${openssl[@]}" version)"
  else
    echo "openssl:armhf could not be fetched: no lines against OpenSSL's armhf tools"
  fi
  echo "emulated ratios (qemu-arm, every side emulated; ours / reference, same run):"
  { qemu-arm $B/bench/sync_bench crc --emulated
    [ ${#openssl[@]} -eq 0 ] || qemu-arm $B/bench/cipher_bench --emulated "${openssl[@]}"
    qemu-arm $B/bench/handshake_bench --emulated "${openssl[@]}"; } |
    awk -F'\t' '$1 == "FIG" { printf "    %s: %.4g vs %.4g %s, ratio %.2f (%s)\n", $2, $3, $4, $5, $3 / $4, $6 }'
}

if [ $ARMHF = 1 ]; then
  B=build/armhf-bench
  # (Without armhf libmosquitto the MQTT benchmark is left out: configure's warning is not shown.)
  cmake -S "$ROOT" -B $B -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-armhf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTARSIO_BUILD_BENCH=ON -DTARSIO_BUILD_TESTS=OFF >/dev/null 2>&1 ||
    { echo "configure of $B failed" >&2; exit 1; }
  cmake --build $B -j $JOBS --target sync_bench >/dev/null
  machine
  echo "features orders under qemu-arm (armhf build, user-mode emulation: compare sizes, not with native)"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  qemu-arm $B/bench/sync_bench features 10000 50000 100000 | grep -v '^FIG'
  echo "memory of sync jobs under qemu-arm (peak RSS includes the emulator's own)"
  qemu-arm $B/bench/sync_bench memory | grep -v '^FIG'
  armhf_ratios
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

B=build/bench
cmake -S "$ROOT" -B $B -DCMAKE_BUILD_TYPE=Release -DTARSIO_BUILD_BENCH=ON -DTARSIO_BUILD_TESTS=OFF >/dev/null
cmake --build $B -j $JOBS --target sync_bench upload_bench handshake_bench mqtt_bench >/dev/null

OUT=$(mktemp -d /tmp/tarsio-bench-XXXXXX)
trap 'rm -rf "$OUT"' EXIT
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
failed=()
run() { # name, command...
  local name=$1; shift
  for i in $(seq 1 "$REPEAT"); do
    if ! "$@" >"$OUT/$name.$i" 2>&1; then failed+=("$name run $i"); fi
    grep -v '^FIG' "$OUT/$name.$i" >&2 || true
    awk -v r="$i" -F'\t' '$1 == "FIG" { print r "\t" $0 }' "$OUT/$name.$i" >>"$OUT/figs"
  done
}
: >"$OUT/figs"
for w in "${WHICH[@]}"; do
  case $w in
    pictures) run pictures100 $B/bench/sync_bench pictures 100
              run pictures500 $B/bench/sync_bench pictures 500 ;;
    sync)     run features $B/bench/sync_bench features 10000 50000 100000
              run crc $B/bench/sync_bench crc ;;
    # Memory figures hardly move between runs: one run.
    memory)   REPEAT=1 run memory $B/bench/sync_bench memory ;;
    upload)   run upload $B/bench/upload_bench ;;
    handshake) run handshake $B/bench/handshake_bench ;;
    mqtt)     run mqtt $B/bench/mqtt_bench ;;
    size)     ./scripts/size_report.sh >"$OUT/size" 2>&1 || failed+=("size") ;;
  esac
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

echo
machine
echo "load average (1/5/15 min): before $LOAD_BEFORE, after $LOAD_AFTER; medians of $REPEAT runs"
echo
# Medians per figure, in the order figures first appeared.
awk -F'\t' '
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    f = $3
    if (!(f in seen)) { seen[f] = 1; order[++nf] = f }
    ours[f] = ours[f] " " $4; peer[f] = peer[f] " " $5; unit[f] = $6; lim[f] = $7
    if ($5 + 0 != 0) ratio[f] = ratio[f] " " ($4 / $5)
  }
  END {
    printf "| %s | %s | %s | %s | %s | %s |\n", "figure", "ours", "peer / limit", "unit", "ratio", "compared with"
    printf "|---|---:|---:|---|---:|---|\n"
    for (i = 1; i <= nf; i++) {
      f = order[i]
      r = (f in ratio) ? sprintf("%.2f", median(ratio[f])) : "-"
      p = median(peer[f]) + 0 != 0 ? sprintf("%.4g", median(peer[f])) : "-"
      printf "| %s | %.4g | %s | %s | %s | %s |\n", f, median(ours[f]), p, unit[f], r, lim[f]
    }
  }' "$OUT/figs"
if [ -f "$OUT/size" ]; then
  echo
  echo "armhf size per layer (-Os, bytes; limit: the footprint an integrator flashes, no peer):"
  sed 's/^/    /' "$OUT/size"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
