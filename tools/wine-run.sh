#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest: its output goes through a file, so the run ends when
# the program does, even while a Wine helper process started beside it still holds the output.
set -u
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
out=$(mktemp)
# A run stopped from outside (ctest's time-out) still shows what the program wrote.
trap 'cat "$out"; rm -f "$out"; exit 124' TERM INT
WINEDEBUG=${WINEDEBUG:--all} "$wine" "$@" >"$out" 2>&1 </dev/null &
wait $!
code=$?
cat "$out"
rm -f "$out"
exit $code
