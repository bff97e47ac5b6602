#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages one use of this repository needs, and nothing
# more; prints what it installs. Idempotent: returns at once when all is present.
#   scripts/setup.sh build   the library and the demo program (compiler, CMake,
#                            Mbed TLS, nghttp2, cJSON)
#   scripts/setup.sh demo    build + the local cloud emulator (Node.js, openssl)
#   scripts/setup.sh test    demo + everything the test command uses (GoogleTest,
#                            mosquitto, clang, qemu-arm, the armhf cross build);
#                            the default
# No service is started, stopped or disabled here: the tests start their own
# brokers on free loopback ports, next to any broker the machine runs.
set -euo pipefail
cd "$(dirname "$0")/.."

WHAT=${1:-test}
BUILD_PKGS=(
  build-essential cmake pkg-config g++ gcc
  libmbedtls-dev libnghttp2-dev libcjson-dev rapidjson-dev ca-certificates
)
DEMO_PKGS=(openssl nodejs npm)
TEST_PKGS=(
  clang libclang-rt-14-dev clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients libmosquitto-dev
  python3 python3-h2
  qemu-user g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf file
)
ARMHF_PKGS=(
  libmbedtls-dev:armhf libnghttp2-dev:armhf libcjson-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libstdc++6:armhf pkg-config:armhf
)

wanted=()
case $WHAT in
  build) wanted=("${BUILD_PKGS[@]}") ;;
  demo) wanted=("${BUILD_PKGS[@]}" "${DEMO_PKGS[@]}") ;;
  test) wanted=("${BUILD_PKGS[@]}" "${DEMO_PKGS[@]}" "${TEST_PKGS[@]}" "${ARMHF_PKGS[@]}") ;;
  *) echo "usage: $0 [build|demo|test]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done
# A machine may carry its own newer Node.js; Debian's is only the fallback.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  tmp=()
  for p in "${missing[@]+"${missing[@]}"}"; do [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup ($WHAT): installing ${missing[*]}"
  if [[ " ${missing[*]} " == *":armhf "* ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "setup ($WHAT): adding the armhf architecture to dpkg"
    $SUDO dpkg --add-architecture armhf
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The local cloud emulator's npm dependencies, locked by its package-lock.json.
if [ "$WHAT" != build ] && [ -f devcloud/package-lock.json ] && \
   { [ ! -d devcloud/node_modules ] || [ devcloud/package-lock.json -nt devcloud/node_modules/.package-lock.json ]; }; then
  echo "setup ($WHAT): installing the emulator's npm packages (devcloud/node_modules)"
  (cd devcloud && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "setup ($WHAT): all packages present"
