#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the cross build and the
# local cloud emulator need. Idempotent: returns at once when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

NATIVE_PKGS=(
  build-essential cmake pkg-config g++ gcc clang libclang-rt-14-dev
  libmbedtls-dev libnghttp2-dev libcjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients libmosquitto-dev
  openssl ca-certificates python3 python3-h2
  nodejs npm
  qemu-user g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf
)
ARMHF_PKGS=(
  libmbedtls-dev:armhf libnghttp2-dev:armhf libcjson-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libstdc++6:armhf pkg-config:armhf
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in "${NATIVE_PKGS[@]}" "${ARMHF_PKGS[@]}"; do
  installed "$p" || missing+=("$p")
done
# A machine may carry its own newer Node.js; Debian's is only the fallback.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  tmp=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The broker is only ever started by the tests on loopback ports of their own.
if command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now mosquitto >/dev/null 2>&1 || true
fi
# The local cloud emulator's npm dependencies, locked by its package-lock.json.
if [ -f devcloud/package-lock.json ] && \
   { [ ! -d devcloud/node_modules ] || [ devcloud/package-lock.json -nt devcloud/node_modules/.package-lock.json ]; }; then
  (cd devcloud && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "setup: all packages present"
