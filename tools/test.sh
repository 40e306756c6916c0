#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
tools/build.sh build
# The locks the code names, checked by clang (the build is gcc's).
tools/check-thread-safety.sh build
cd build && ctest --output-on-failure --timeout 300 -j"$(nproc)"
