#!/usr/bin/env bash
# Configures and builds one tree. Usage: tools/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DDV_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
