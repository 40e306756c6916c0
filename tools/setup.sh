#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent: packages already present are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config
  libsrt-openssl-dev libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  srt-tools ffmpeg iproute2 chromium nftables
  clang-14 libclang-rt-14-dev
  linux-perf

)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm ships with the machine's Node.js; Debian's npm is only needed where node is missing.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end packages for the dashboard and its browser test.
if [ -f web/package.json ]; then
  if [ ! -d web/node_modules ] || [ web/package.json -nt web/node_modules ]; then
    (cd web && npm ci --no-audit --no-fund --silent || npm install --no-audit --no-fund --silent)
    touch web/node_modules
  fi
fi
echo "setup: done"
