#!/usr/bin/env bash
# Builds the Windows executables and runs their unit tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build-windows.sh
export WINEDEBUG=${WINEDEBUG:--all}
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
# One Wine server for the whole run instead of one per test; stopped however the run ends.
# A server left from the build's test discovery ends first: -p refuses to start beside it.
"$wineserver" -w
"$wineserver" -p
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
# Wine's background services start with the first program and keep its output open while they run;
# started here, they hold /dev/null instead of a test's output, for which ctest would wait.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
"$wine" wineboot >/dev/null 2>&1 </dev/null
cd build-windows && ctest --output-on-failure --timeout 120 -j"$(nproc)" -L unit
