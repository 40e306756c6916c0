#!/usr/bin/env bash
# The return stream on real downlinks, on the three-uplink test bed (root) with the relays of
# bench_cellular.sh: link k's return direction replays carrier k's .down trace (its .up trace carries
# the acknowledgements), 20 ms one way, 250 kB queues. The endpoint plays a timestamped stream of
# SECONDS (30) fed in over UDP to a talkback caller of the agent (linkprobe recv-srt), both programs
# at their defaults. Each row runs RUNS times (2).
# Columns: numbers the agent skipped ("-- SKIP NUMBER" lines added up), numbers the caller never got,
# longest gap at the caller, delay p50/p99 at the caller, the endpoint's bytes sent over the
# stream's (all of e0's bytes: headers, acknowledgements and keep-alives of three links included),
# the payload of the libsrt data packets it sent (copies and retransmissions included, counted by
# nftables) over the stream's numbered packets: the redundancy the sending chose, and the perfect
# scheduler's queueing delay (worst, p99) over the sum of the three .down traces: what physics allows.
# Rows by default: lte_0.5, lte_2, lte_4 (the three carriers' downlinks) and const12_2 (three constant
# 12 Mbit/s links); const12_8 on request.
# Usage: bench/bench_return.sh [BUILD_DIR] [TRACE_DIR] [ROW...]
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
shift || true
HERE=$(cd "$(dirname "$0")" && pwd)
TRACES=$HERE/../../shared/traces
if [ $# -gt 0 ] && [ -d "$1" ]; then TRACES=$1; shift; fi
TRACES=$(cd "$TRACES" 2>/dev/null && pwd) || { echo "no trace folder (give TRACE_DIR)"; exit 2; }
TOOLS=${TOOLS:-$BUILD}
RUNS=${RUNS:-2}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-30}
source "$HERE/../tests/e2e/testbed.sh"
tb_need_root
WORK=$(mktemp -d /tmp/dv-return-XXXXXX)
trap 'tb_down; rm -rf "$WORK"' EXIT
source "$HERE/tracebed.sh"

# name: trace_set stream_kbps
declare -A ROWS=(
  [lte_0.5]="real 500"
  [lte_2]="real 2000"
  [lte_4]="real 4000"
  [const12_2]="const 2000"
  [const12_8]="const 8000"
)
ORDER=(lte_0.5 lte_2 lte_4 const12_2)
[ $# -gt 0 ] && ORDER=("$@")

ideal() {
  "$TOOLS/traceshaper" ideal --rate-kbps "$2" --seconds "$SECONDS_PER_RUN" --offset-ms 0 \
    "$(trace_file "$1" 0 down)" "$(trace_file "$1" 1 down)" "$(trace_file "$1" 2 down)" |
    awk '/^ideal/ { printf "%.0f %.0f", $11, $9 }'
}

e_tx_bytes() { ip netns exec "$NS_E" cat /sys/class/net/e0/statistics/tx_bytes; }
# libsrt data packets leaving the endpoint (the first bit of their header is clear): the links run in
# file mode, so their packets do not match the stream's; the payload is what counts.
count_data() {
  ip netns exec "$NS_E" nft "add table inet dvcount"
  ip netns exec "$NS_E" nft "add chain inet dvcount out { type filter hook output priority 0 ; }"
  ip netns exec "$NS_E" nft "add rule inet dvcount out oifname \"e0\" meta l4proto udp @th,64,1 0 counter"
}
# Payload bytes: IPv4 20, UDP 8 and libsrt 16 bytes of header per packet off.
data_bytes() {
  ip netns exec "$NS_E" nft list table inet dvcount | awk '/counter packets/ { print $(NF) - 44 * $(NF - 2) }'
}

run_row() {
  local name=$1 run=$2 perfect=$3 set kbps
  read -r set kbps <<<"${ROWS[$name]}"
  local dir="$WORK/$name-$run"
  mkdir -p "$dir/agent"
  new_bed "r${name//[_.]/}$run"
  start_shapers "$dir" "$set" 0 7000 9000 0 || { echo "$name: relay did not start"; tb_down; return; }
  count_data
  ip netns exec "$NS_E" "$BUILD/dedavazavidor-endpoint" --port 9000 --playback-source udp://127.0.0.1:6000 \
    >"$dir/endpoint.log" 2>&1 &
  TB_PIDS+=($!)
  tb_wait_log "$dir/endpoint.log" 10 "ENDPOINT LISTEN" || { echo "$name: endpoint did not start"; tb_down; return; }
  local k dest=""
  for k in 0 1 2; do dest+="u$k=srt://10.70.$k.1:7000"$'\n'; done
  printf 'web_port=18080\nsrt_port=9001\n%s' "$dest" >"$dir/agent/config.ini"
  (cd "$dir/agent" && exec ip netns exec "$NS_A" "$BUILD/dedavazavidor") >"$dir/agent.log" 2>&1 &
  TB_PIDS+=($!)
  tb_wait_log "$dir/agent.log" 10 "START WEB SERVER" || { echo "$name: agent did not start"; tb_down; return; }
  ip netns exec "$NS_A" curl -s -m 5 -X POST http://127.0.0.1:18080/api/v2/start >/dev/null
  tb_wait_log "$dir/agent.log" 10 "SRT START LISTEN" || { echo "$name: listener did not start"; tb_down; return; }
  ip netns exec "$NS_A" env LINKPROBE_TRACE="$dir/trace.txt" "$TOOLS/linkprobe" recv-srt \
    'srt://127.0.0.1:9001?streamid=studio%23talkback' 4 >"$dir/recv.txt" 2>&1 &
  local receiver=$!
  TB_PIDS+=($receiver)
  tb_wait_log "$dir/endpoint.log" 15 "PLAYBACK GROUP START" || { echo "$name: no playback group"; tb_down; return; }
  sleep 1  # the endpoint lets the agent's links arrive before it reads its source
  local tx_before tx_after data_before data_after
  tx_before=$(e_tx_bytes)
  data_before=$(data_bytes)
  ip netns exec "$NS_E" "$TOOLS/linkprobe" send "$kbps:$SECONDS_PER_RUN" udp://127.0.0.1:6000 >"$dir/send.txt" 2>&1
  wait "$receiver"
  tx_after=$(e_tx_bytes)
  data_after=$(data_bytes)
  ip netns exec "$NS_A" curl -s -m 5 http://127.0.0.1:18080/api/v3/state >"$dir/state.json"
  local sent received stall p50 p99 skipped missing ratio copies
  sent=$(sed -n 's/^sent //p' "$dir/send.txt")
  read -r received stall p50 p99 < <(awk '/^received/ { print $2, $10, $12, $14 }' "$dir/recv.txt")
  skipped=$(awk '/-- SKIP NUMBER: / { n += ($0 ~ / numbers\)/) ? substr($0, index($0, "(") + 1) + 0 : 1 }
    END { print n + 0 }' "$dir/agent.log")
  missing=$(( ${sent:-0} - ${received:-0} ))
  ratio=$(awk -v b=$((tx_after - tx_before)) -v n="${sent:-0}" 'BEGIN { printf "%.2f", n ? b / (n * 1316) : 0 }')
  copies=$(awk -v b=$((data_after - data_before)) -v n="${sent:-0}" 'BEGIN { printf "%.2f", n ? b / (n * 1328) : 0 }')
  printf '| %-10s | %3s | %7s | %7s | %8s | %6s | %6s | %11s | %11s | %13s | %11s |\n' "$name" "$run" "$skipped" \
    "$missing" "${stall:-?}" "${p50:-?}" "${p99:-?}" "$ratio" "$copies" "${perfect% *}" "${perfect#* }"
  [ "${KEEP_WORK:-0}" = 1 ] && rm -rf "/tmp/bench-return-$name-$run" && cp -r "$dir" "/tmp/bench-return-$name-$run"
  tb_down
}

echo "Traces: $TRACES (link 0 ${CARRIERS[0]}, 1 ${CARRIERS[1]}, 2 ${CARRIERS[2]}, .down back to the agent);" \
  "a ${SECONDS_PER_RUN} s return stream per run"
echo
printf '| %-10s | %3s | %7s | %7s | %8s | %6s | %6s | %11s | %11s | %13s | %11s |\n' row run skipped missing "gap ms" \
  "p50 ms" "p99 ms" "sent/stream" "data/stream" "perfect worst" "perfect p99"
printf '|%s|\n' "------------|-----|---------|---------|----------|--------|--------|-------------|-------------|---------------|-------------"
for row in "${ORDER[@]}"; do
  [ -n "${ROWS[$row]:-}" ] || { echo "unknown row $row"; continue; }
  read -r set kbps <<<"${ROWS[$row]}"
  perfect=$(ideal "$set" "$kbps")
  for run in $(seq 1 "$RUNS"); do run_row "$row" "$run" "$perfect"; done
done
