#!/usr/bin/env bash
# Sets up, builds and runs the agent in ./run (a working directory with config.ini and WEB).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
tools/build.sh build
mkdir -p run
[ -f run/config.ini ] || cp tools/config.sample.ini run/config.ini
rm -rf run/WEB && cp -r build/WEB run/WEB 2>/dev/null || cp -r web/static run/WEB
cd run && exec ../build/dedavazavidor
