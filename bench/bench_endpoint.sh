#!/usr/bin/env bash
# How far one endpoint goes: N groups of three links, each group a numbered 8 Mbit/s stream, sent
# over loopback by build/dedavazavidor-linksender into one endpoint (default wait 1000 ms, output
# discarded). One row per N: the endpoint's CPU (share of one core) in all and per group, the
# sender's CPU, packets sent, delivered and skipped. The run stops at the first N where packets
# are skipped or not delivered ("breaks"), or at the end of the list.
# Usage: bench/bench_endpoint.sh [BUILD_DIR] [SECONDS] [N...]
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
DURATION=${2:-10}
shift 2 2>/dev/null || shift $#
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(1 2 4 8 16 24 32 48 64)
WORK=$(mktemp -d /tmp/dv-bench-endpoint-XXXXXX)
EP=
SENDER=
cleanup() {
  [ -n "$SENDER" ] && kill "$SENDER" 2>/dev/null
  [ -n "$EP" ] && kill "$EP" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
HZ=$(getconf CLK_TCK)

printf '%6s %12s %14s %12s %10s %10s %8s  %s\n' N "endpoint %" "per group %" "sender %" sent delivered skipped result
for n in "${COUNTS[@]}"; do
  port=$(free_port)
  # The group cap is raised: this measures how many groups the machine takes.
  "$BUILD/dedavazavidor-endpoint" --port "$port" --output /dev/null --max-groups 100000 >"$WORK/endpoint.log" 2>&1 &
  EP=$!
  for _ in $(seq 50); do grep -q "ENDPOINT LISTEN" "$WORK/endpoint.log" && break; sleep 0.1; done
  "$BUILD/dedavazavidor-linksender" --port "$port" --groups "$n" --links 3 --kbps 8000 --seconds "$DURATION" \
    >"$WORK/sender.out" 2>"$WORK/sender.err" &
  SENDER=$!
  # CPU over the middle of the run: past the links' start, before their end.
  sleep 2
  e0=$(ticks "$EP"); s0=$(ticks "$SENDER"); t0=$(date +%s.%N)
  sleep $((DURATION - 3))
  e1=$(ticks "$EP"); s1=$(ticks "$SENDER"); t1=$(date +%s.%N)
  wait "$SENDER"
  SENDER=
  sleep 1.5  # the last gap's wait
  kill -TERM "$EP"
  wait "$EP"
  EP=
  sent=$(awk '/^sent/ { print $2 }' "$WORK/sender.out")
  read -r delivered skipped < <(awk '/-- GROUP END/ {
      for (i = 1; i <= NF; i++) { if ($i == "delivered") d += $(i + 1); if ($i == "(skipped") s += $(i + 1) }
    } END { printf "%d %d\n", d, s }' "$WORK/endpoint.log")
  read -r epct ppg spct < <(awk -v e="$((e1 - e0))" -v s="$((s1 - s0))" -v t="$(echo "$t1 - $t0" | bc)" -v hz="$HZ" -v n="$n" \
    'BEGIN { e = 100 * e / hz / t; printf "%.1f %.2f %.1f\n", e, e / n, 100 * s / hz / t }')
  result=ok
  [ "${skipped:-0}" -gt 0 ] || [ "${delivered:-0}" -lt "${sent:-0}" ] && result=breaks
  printf '%6s %12s %14s %12s %10s %10s %8s  %s\n' "$n" "$epct" "$ppg" "$spct" "${sent:-0}" "$delivered" "$skipped" "$result"
  if [ "$result" != ok ]; then
    grep -E "GROUP END|LINK CLOSED|ERROR" "$WORK/endpoint.log" | cut -c22-160 | head -8 >&2; cat "$WORK/sender.out" "$WORK/sender.err" >&2
    break
  fi
done
