#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Footprint of libtarsio-sdk.a on the target: builds it for armhf with -Os (own
# build directory, no tests) and prints text/data/bss summed over the objects of
# each source directory, then the total; then what two programs linked with
# --gc-sections carry: one using only the MQTT client (tests/install/size/
# mqtt_only.c) and one using the whole SDK (whole_sdk.c).
#   scripts/size_report.sh [build-dir]     default build/armhf-size
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build/armhf-size}
JOBS=$(nproc 2>/dev/null || echo 2)
SIZE=arm-linux-gnueabihf-size
command -v "$SIZE" >/dev/null || { echo "$SIZE missing: run scripts/setup.sh" >&2; exit 1; }

# MinSizeRel is -Os -DNDEBUG: what a release build for the device looks like.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DTARSIO_BUILD_TESTS=OFF -DTARSIO_WERROR=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tarsio-sdk tarsio-sdk-internal >/dev/null

# Measure the objects that went into the archive, found under the target's object
# directory, whose layout mirrors src/ (the generated CA source lands under __/).
# (The installed libtarsio-sdk.a is one prelinked object; the internal archive
# holds the same objects one by one.)
OBJDIR="$BUILD/src/CMakeFiles/tarsio_objects.dir"
mapfile -t members < <(arm-linux-gnueabihf-ar t "$BUILD/src/libtarsio-sdk-internal.a")
# Objects of deleted sources stay behind in the build directory: keep only those
# whose name is an archive member.
declare -A in_archive=()
for m in "${members[@]}"; do in_archive[$m]=1; done
objs=()
while IFS= read -r o; do
  [ -n "${in_archive[$(basename "$o")]:-}" ] && objs+=("$o")
done < <(cd "$OBJDIR" && find . -name '*.o' | sed 's|^\./||' | sort)
[ ${#objs[@]} -gt 0 ] || { echo "no objects in $OBJDIR" >&2; exit 1; }

echo "libtarsio-sdk.a for armhf (-Os), $(stat -c %s "$BUILD/src/libtarsio-sdk.a") bytes on disk"
(cd "$OBJDIR" && "$SIZE" --format=berkeley "${objs[@]}") | awk '
  NR > 1 {
    n = split($6, p, "/"); dir = ""
    for (i = 1; i < n; i++) dir = dir (dir == "" ? "" : "/") p[i]
    if (dir ~ /^__\//) { sub(/^__\//, "", dir); dir = "(" dir ")" }
    else dir = "src/" dir
    text[dir] += $1; data[dir] += $2; bss[dir] += $3; files[dir]++
    tt += $1; td += $2; tb += $3; tf++
  }
  END {
    printf "%-28s %5s %9s %8s %8s %9s\n", "directory", "objs", "text", "data", "bss", "total"
    fflush()
    for (d in text) printf "%-28s %5d %9d %8d %8d %9d\n", d, files[d], text[d], data[d], bss[d], text[d] + data[d] + bss[d] | "sort"
    close("sort")
    printf "%-28s %5d %9d %8d %8d %9d\n", "TOTAL", tf, tt, td, tb, tt + td + tb
  }'

# What an application carries: the installed library linked statically with
# --gc-sections (the C runtime included, the shared dependencies not).
PREFIX="$BUILD/prefix"
rm -rf "$PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
PCDIR=$(dirname "$(find "$PREFIX" -name tarsio-sdk.pc)")
echo
echo "programs linked with -Os -ffunction-sections -fdata-sections -Wl,--gc-sections"
printf "%-28s %9s %8s %8s %9s\n" "program" "text" "data" "bss" "total"
for prog in mqtt_only whole_sdk; do
  # shellcheck disable=SC2046
  arm-linux-gnueabihf-gcc -std=c99 -Os -ffunction-sections -fdata-sections -Wl,--gc-sections \
    -o "$BUILD/size-$prog" "$ROOT/tests/install/size/$prog.c" \
    $(PKG_CONFIG_PATH=$PCDIR arm-linux-gnueabihf-pkg-config --cflags tarsio-sdk) \
    $(PKG_CONFIG_PATH=$PCDIR arm-linux-gnueabihf-pkg-config --static --libs tarsio-sdk)
  "$SIZE" "$BUILD/size-$prog" | awk -v p="$prog" 'NR == 2 { printf "%-28s %9d %8d %8d %9d\n", p, $1, $2, $3, $4 }'
done
