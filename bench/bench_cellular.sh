#!/usr/bin/env bash
# How the stream rides real cellular capacity, on the three-uplink test bed (root). Each uplink k
# goes through a trace-driven relay in the router (tools/traceshaper.cpp): uplink 0 replays the
# TMobile traces, 1 Verizon, 2 ATT (the .up file towards the endpoint, the .down file back), 20 ms
# one way, a 250 kB queue each way. A timestamped stream of 40 s goes caller -> agent -> relays ->
# endpoint (at its default wait) -> UDP receiver. Each row runs RUNS times (2), since runs swing.
# Columns: packets lost, longest output stall, time the output spent in stalls over 200 ms, delay
# p50/p99, the uplinks' bytes over the stream's, "LINK SUSPECT" lines in the agent's log, and the
# perfect scheduler's queueing delay (worst, p99) over the sum of the same traces from the same
# offset: what physics allows.
# `validate` checks the relay itself: saturating UDP through each relay must carry what its trace
# describes (constant 12 Mbit/s traces, then the real ones over VALIDATE_SECONDS, 20).
# `soak_4` (on request) is the long run: 4 Mbit/s for SOAK_SECONDS (1800) over the real traces, looped;
# it adds the agent's and the endpoint's resident memory at 1 min, at the end and at its highest.
# Usage: bench/bench_cellular.sh [BUILD_DIR] [TRACE_DIR] [ROW...]
#   TRACE_DIR defaults to ../shared/traces beside the repository; rows: validate and the names below.
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
shift || true
HERE=$(cd "$(dirname "$0")" && pwd)
TRACES=$HERE/../../shared/traces
if [ $# -gt 0 ] && [ -d "$1" ]; then TRACES=$1; shift; fi
TRACES=$(cd "$TRACES" 2>/dev/null && pwd) || { echo "no trace folder (give TRACE_DIR)"; exit 2; }
TOOLS=${TOOLS:-$BUILD}  # linkprobe and traceshaper may come from another build
RUNS=${RUNS:-2}
source "$HERE/../tests/e2e/testbed.sh"
tb_need_root
WORK=$(mktemp -d /tmp/dv-cellular-XXXXXX)
trap 'tb_down; rm -rf "$WORK"' EXIT

source "$HERE/tracebed.sh"

# name: trace_set offset_ms stream_kbps
declare -A ROWS=(
  [first60_4]="real 0 4000"
  [first60_6]="real 0 6000"
  [first60_8]="real 0 8000"
  [from60_8]="real 60000 8000"
  [from60_12]="real 60000 12000"
  [const12_8]="const 0 8000"
  [soak_4]="real 0 4000"
)
ORDER=(validate first60_4 first60_6 first60_8 from60_8 from60_12 const12_8)
[ $# -gt 0 ] && ORDER=("$@")

validate() {
  local dir="$WORK/validate" seconds=${VALIDATE_SECONDS:-20}
  mkdir -p "$dir"
  new_bed val
  echo "Relay check: saturating UDP through each relay for ${seconds} s (link bytes, headers included)"
  echo
  printf '| %-32s | %9s | %11s | %13s | %15s |\n' trace "file kbps" "window kbps" "measured kbps" measured/window
  printf '|%s|\n' "----------------------------------|-----------|-------------|---------------|-----------------"
  local set port=7000 k
  for set in const real; do
    start_shapers "$dir" "$set" 0 "$port" 9100 1 || { echo "validate: relay did not start"; tb_down; return; }
    local sinks=()
    for k in 0 1 2; do
      ip netns exec "$NS_E" "$TOOLS/traceshaper" sink $((9100 + k)) --seconds "$seconds" >"$dir/sink$k-$port.txt" 2>&1 &
      sinks+=($!)
      TB_PIDS+=($!)
    done
    for k in 0 1 2; do tb_wait_log "$dir/sink$k-$port.txt" 10 "sink listening"; done
    # Above the busiest second of every trace, so the queues never run dry within the window.
    local blasters=()
    for k in 0 1 2; do
      ip netns exec "$NS_A" "$TOOLS/traceshaper" blast "10.70.$k.1:$port" --rate-kbps 40000 \
        --seconds $((seconds + 1)) >/dev/null 2>&1 &
      blasters+=($!)
      TB_PIDS+=($!)
    done
    wait "${sinks[@]}" "${blasters[@]}"
    # Nothing of this step may reach the next one's sinks.
    kill "${SHAPERS[@]}" 2>/dev/null
    wait "${SHAPERS[@]}" 2>/dev/null
    for k in 0 1 2; do
      local file measured label
      file=$(trace_file "$set" $k up)
      label=$([ "$set" = const ] && echo "constant 12 Mbit/s (u$k)" || echo "${CARRIERS[$k]}.up")
      read -r filekbps windowkbps < <("$TOOLS/traceshaper" capacity "$file" --seconds "$seconds" |
        awk '{ print $3, $5 }')
      measured=$(awk '/^sink datagrams/ { print $5 }' "$dir/sink$k-$port.txt")
      printf '| %-32s | %9s | %11s | %13s | %15s |\n' "$label" "$filekbps" "$windowkbps" "${measured:-?}" \
        "$(awk -v m="${measured:-0}" -v w="$windowkbps" 'BEGIN { printf "%.3f", w ? m / w : 0 }')"
    done
    port=$((port + 1))
  done
  echo
  [ "${KEEP_WORK:-0}" = 1 ] && rm -rf /tmp/bench-cellular-validate && cp -r "$dir" /tmp/bench-cellular-validate
  tb_down
}

# How long a row's stream runs.
row_seconds() { [ "$1" = soak_4 ] && echo "${SOAK_SECONDS:-1800}" || echo 40; }

# Resident memory (kB) of `pid` every 10 s into `file`, until it ends.
sample_rss() {
  local pid=$1 file=$2 t=0
  while kill -0 "$pid" 2>/dev/null; do
    echo "$t $(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status" 2>/dev/null)" >>"$file"
    sleep 10
    t=$((t + 10))
  done
}

# "at 1 min / at the end / highest" in MB, from sample_rss's file.
rss_summary() {
  awk 'NF == 2 { if ($1 == 60) first = $2; last = $2; if ($2 > top) top = $2 }
    END { printf "%.1f / %.1f / %.1f MB", first / 1024, last / 1024, top / 1024 }' "$1"
}

# The perfect scheduler's figures for a row, once per row: "worst p99".
ideal() {
  local set=$1 offset=$2 kbps=$3 seconds=$4
  "$TOOLS/traceshaper" ideal --rate-kbps "$kbps" --seconds "$seconds" --offset-ms "$offset" \
    "$(trace_file "$set" 0 up)" "$(trace_file "$set" 1 up)" "$(trace_file "$set" 2 up)" |
    awk '/^ideal/ { printf "%.0f %.0f", $11, $9 }'
}

run_row() {
  local name=$1 run=$2 perfect=$3 set offset kbps seconds
  read -r set offset kbps <<<"${ROWS[$name]}"
  seconds=$(row_seconds "$name")
  local dir="$WORK/$name-$run"
  mkdir -p "$dir/agent"
  new_bed "${name//_/}$run"
  start_shapers "$dir" "$set" "$offset" 7000 9000 0 || { echo "$name: relay did not start"; tb_down; return; }
  local k dest=""
  for k in 0 1 2; do dest+="u$k=srt://10.70.$k.1:7000"$'\n'; done
  ip netns exec "$NS_E" env LINKPROBE_TRACE="$dir/trace.txt" "$TOOLS/linkprobe" recv 5000 4 >"$dir/recv.txt" 2>&1 &
  local receiver=$!
  TB_PIDS+=($receiver)
  ip netns exec "$NS_E" "$BUILD/dedavazavidor-endpoint" --port 9000 --output udp://127.0.0.1:5000 \
    >"$dir/endpoint.log" 2>&1 &
  local endpoint=$!
  TB_PIDS+=($endpoint)
  tb_wait_log "$dir/endpoint.log" 10 "ENDPOINT LISTEN" || { echo "$name: endpoint did not start"; tb_down; return; }
  printf 'web_port=18080\nsrt_port=9001\n%s' "$dest" >"$dir/agent/config.ini"
  (cd "$dir/agent" && exec ip netns exec "$NS_A" "$BUILD/dedavazavidor") >"$dir/agent.log" 2>&1 &
  local agent=$!
  TB_PIDS+=($agent)
  sample_rss "$agent" "$dir/agent.rss" &
  TB_PIDS+=($!)
  sample_rss "$endpoint" "$dir/endpoint.rss" &
  TB_PIDS+=($!)
  tb_wait_log "$dir/agent.log" 10 "START WEB SERVER" || { echo "$name: agent did not start"; tb_down; return; }
  local tx_before=0 tx_after=0
  for k in 0 1 2; do tx_before=$((tx_before + $(tb_tx_bytes $k))); done
  ip netns exec "$NS_A" curl -s -m 5 -X POST http://127.0.0.1:18080/api/v2/start >/dev/null
  tb_wait_log "$dir/agent.log" 10 "SRT START LISTEN" || { echo "$name: listener did not start"; tb_down; return; }
  ip netns exec "$NS_A" "$TOOLS/linkprobe" send "$kbps:$seconds" "srt://127.0.0.1:9001?streamid=cam1" >"$dir/send.txt" 2>&1 &
  local sender=$!
  TB_PIDS+=($sender)
  wait "$sender"
  wait "$receiver"
  for k in 0 1 2; do tx_after=$((tx_after + $(tb_tx_bytes $k))); done
  local sent received stall p50 p99 stalled suspects ratio
  sent=$(sed -n 's/^sent //p' "$dir/send.txt")
  read -r received stall p50 p99 stalled < <(awk '/^received/ { print $2, $10, $12, $14, $22 }' "$dir/recv.txt")
  suspects=$(grep -c "LINK SUSPECT" "$dir/agent.log")
  ratio=$(awk -v b=$((tx_after - tx_before)) -v n="${sent:-0}" 'BEGIN { printf "%.2f", n ? b / (n * 1316) : 0 }')
  local lost=$(( ${sent:-0} - ${received:-0} ))
  printf '| %-10s | %3s | %6s | %8s | %8s | %6s | %6s | %11s | %7s | %13s | %11s |\n' "$name" "$run" "$lost" \
    "${stall:-?}" "${stalled:-?}" "${p50:-?}" "${p99:-?}" "$ratio" "$suspects" "${perfect% *}" "${perfect#* }"
  if [ "$seconds" -gt 60 ]; then
    echo "  $name: ${seconds} s; resident memory at 1 min / end / highest: agent $(rss_summary "$dir/agent.rss")," \
      "endpoint $(rss_summary "$dir/endpoint.rss")"
  fi
  [ "${KEEP_WORK:-0}" = 1 ] && rm -rf "/tmp/bench-cellular-$name-$run" && cp -r "$dir" "/tmp/bench-cellular-$name-$run"
  tb_down
}

header_done=0
for row in "${ORDER[@]}"; do
  if [ "$row" = validate ]; then validate; continue; fi
  [ -n "${ROWS[$row]:-}" ] || { echo "unknown row $row"; continue; }
  if [ $header_done = 0 ]; then
    echo "Traces: $TRACES (uplink 0 ${CARRIERS[0]}, 1 ${CARRIERS[1]}, 2 ${CARRIERS[2]}); a 40 s stream per run" \
      "(soak_4: ${SOAK_SECONDS:-1800} s)"
    echo
    printf '| %-10s | %3s | %6s | %8s | %8s | %6s | %6s | %11s | %7s | %13s | %11s |\n' row run lost "stall ms" \
      "stalled" "p50 ms" "p99 ms" "sent/stream" suspect "perfect worst" "perfect p99"
    printf '|%s|\n' "------------|-----|--------|----------|----------|--------|--------|-------------|---------|---------------|-------------"
    header_done=1
  fi
  read -r set offset kbps <<<"${ROWS[$row]}"
  perfect=$(ideal "$set" "$offset" "$kbps" "$(row_seconds "$row")")
  for run in $(seq 1 "$RUNS"); do run_row "$row" "$run" "$perfect"; done
done
