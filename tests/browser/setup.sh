#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what the browser tests need and is not there yet: Debian's chromium
# (never a downloaded browser) and the emulator's npm packages (playwright-core).
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q "install ok installed"; then
  echo "browser tests: installing chromium (apt)"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends chromium >/dev/null
fi
if [ ! -d devcloud/node_modules/playwright-core ] || \
   [ devcloud/package-lock.json -nt devcloud/node_modules/.package-lock.json ]; then
  echo "browser tests: installing the emulator's npm packages (npm ci)"
  (cd devcloud && npm ci --no-audit --no-fund --loglevel=error)
fi
