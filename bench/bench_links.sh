#!/usr/bin/env bash
# How the stream survives uplink trouble, one table row per condition, on the three-uplink test bed
# (root). A timestamped 8 Mbit/s stream (unless said) goes caller -> agent -> three uplinks ->
# endpoint (at its default wait unless said) -> UDP receiver; one uplink fails 8 s in.
# Columns: packets lost, longest output stall, end-to-end delay p50/p99, and how long the agent took
# to take the failing link out of use (for "lifted": to use it again after the network came back).
# Usage: bench/bench_links.sh [BUILD_DIR] [CONDITION...]   (default: all conditions)
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
shift || true
HERE=$(cd "$(dirname "$0")" && pwd)
TOOLS=${TOOLS:-$BUILD}  # linkprobe and delayline may come from another build
source "$HERE/../tests/e2e/testbed.sh"
tb_need_root
WORK=$(mktemp -d /tmp/dv-links-XXXXXX)
trap 'tb_down; rm -rf "$WORK"' EXIT

now_ms() { date +%s%3N; }

# name: delay_ms jitter_ms cap_mbit kbps_schedule wait_ms backup event [ignore]
# h_delay200 fails nothing: three uplinks 200 ms each way (400 ms round trip), as loaded cellular or
# satellite links are. It shows how the stream starts over such links.
declare -A CONDITIONS=(
  [a_blackhole]="0 0 - 8000:20 - 1 blackhole"
  [a_blackhole_wait500]="0 0 - 8000:20 500 1 blackhole"
  [a_blackhole_40ms]="40 10 - 8000:20 - 1 blackhole"
  [a_blackhole_80ms]="80 0 - 8000:20 - 1 blackhole"
  [a_blackhole_capped]="0 0 6 10000:20 - 1 blackhole"
  [a_blackhole_one_way]="0 0 - 8000:20 - 1 blackhole_out"
  [b_lifted]="0 0 - 8000:26 - 1 lifted"
  [c_iface_down]="0 0 - 8000:20 - 1 down"
  [d_two_capped]="0 0 6 8000:20 - 1 none u2"
  [e_loss5]="0 0 - 8000:20 - 1 loss5"
  [f_overload]="0 0 2 9000:10,4000:10 - 1 none"
  [g_backup2]="0 0 - 8000:20 - 2 blackhole"
  [h_delay200]="200 0 - 8000:20 - 1 none"
)
ORDER=(a_blackhole a_blackhole_wait500 a_blackhole_40ms a_blackhole_80ms a_blackhole_capped a_blackhole_one_way
       b_lifted c_iface_down d_two_capped e_loss5 f_overload g_backup2 h_delay200)
[ $# -gt 0 ] && ORDER=("$@")

run_condition() {
  local name=$1 delay jitter cap schedule wait backup event ignore
  read -r delay jitter cap schedule wait backup event ignore <<<"${CONDITIONS[$name]}"
  local dir="$WORK/$name"
  mkdir -p "$dir/agent"
  TB_ID="$$${name//_/}" ; NS_A=dvA$TB_ID; NS_F=dvF$TB_ID; NS_E=dvE$TB_ID; TB_PIDS=()
  tb_up
  local k dest="destination=srt://$ENDPOINT_IP:9000"
  if [ "$cap" != - ]; then
    for k in 0 1 2; do ip netns exec "$NS_A" tc qdisc add dev "u$k" root tbf rate "${cap}mbit" burst 32kbit latency 400ms; done
  fi
  if [ "$delay" != 0 ]; then
    dest=""
    for k in 0 1 2; do
      ip netns exec "$NS_F" "$TOOLS/delayline" "10.70.$k.1:7000" "$ENDPOINT_IP:9000" "$delay" "$jitter" >/dev/null 2>&1 &
      TB_PIDS+=($!)
      dest+="u$k=srt://10.70.$k.1:7000"$'\n'
    done
  fi
  ip netns exec "$NS_E" env LINKPROBE_TRACE="$dir/trace.txt" "$TOOLS/linkprobe" recv 5000 4 >"$dir/recv.txt" 2>&1 &
  local receiver=$!
  TB_PIDS+=($receiver)
  local waitopt=()
  [ "$wait" != - ] && waitopt=(--latency-ms "$wait")
  ip netns exec "$NS_E" "$BUILD/dedavazavidor-endpoint" --port 9000 --output udp://127.0.0.1:5000 "${waitopt[@]}" \
    >"$dir/endpoint.log" 2>&1 &
  TB_PIDS+=($!)
  tb_wait_log "$dir/endpoint.log" 10 "ENDPOINT LISTEN" || { echo "$name: endpoint did not start"; tb_down; return; }
  printf 'web_port=18080\nsrt_port=9001\n%s\nbackup=%s\n' "$dest" "$backup" >"$dir/agent/config.ini"
  [ -n "$ignore" ] && echo "ignore=$ignore" >>"$dir/agent/config.ini"
  # Every log line with the time it was written, in ms.
  mkfifo "$dir/agent.fifo"
  python3 -u -c 'import sys,time
for l in sys.stdin: sys.stdout.write("%d %s" % (time.time()*1000, l)); sys.stdout.flush()' \
    <"$dir/agent.fifo" >"$dir/agent.log" &
  TB_PIDS+=($!)
  (cd "$dir/agent" && exec ip netns exec "$NS_A" "$BUILD/dedavazavidor") >"$dir/agent.fifo" 2>&1 &
  TB_PIDS+=($!)
  tb_wait_log "$dir/agent.log" 10 "START WEB SERVER" || { echo "$name: agent did not start"; tb_down; return; }
  ip netns exec "$NS_A" curl -s -m 5 -X POST http://127.0.0.1:18080/api/v2/start >/dev/null
  tb_wait_log "$dir/agent.log" 10 "SRT START LISTEN" || { echo "$name: listener did not start"; tb_down; return; }
  ip netns exec "$NS_A" "$TOOLS/linkprobe" send "$schedule" "srt://127.0.0.1:9001?streamid=cam1" >"$dir/send.txt" 2>&1 &
  local sender=$!
  TB_PIDS+=($sender)
  local event_at=0 lift_at=0
  sleep 8
  event_at=$(now_ms)
  case $event in
    blackhole) tb_blackhole 1 ;;
    blackhole_out) tb_blackhole 1 out ;;
    lifted) tb_blackhole 1; sleep 10; lift_at=$(now_ms); tb_lift 1 ;;
    down) ip -n "$NS_A" link set u1 down ;;
    loss5) tb_random_loss 1 5 ;;
    none) event_at=0 ;;
  esac
  wait "$sender"
  wait "$receiver"
  local sent received stall p50 p99 out_of_use="-"
  sent=$(sed -n 's/^sent //p' "$dir/send.txt")
  read -r received stall p50 p99 < <(awk '/^received/ { print $2, $10, $12, $14 }' "$dir/recv.txt")
  if [ "$event_at" != 0 ]; then
    local pattern="LINK SUSPECT u1 |LINK DOWN u1 |CLOSE SENDER 10.70.1.2 "
    local since=$event_at
    if [ "$lift_at" != 0 ]; then pattern="LINK BACK u1 | CONNECT SUCCESS \\(10.70.1.2 "; since=$lift_at; fi
    out_of_use=$(awk -v t="$since" -v p="$pattern" '$1 >= t && $0 ~ p { print $1 - t; exit }' "$dir/agent.log")
    [ -z "$out_of_use" ] && out_of_use="never"
  fi
  local lost=$(( ${sent:-0} - ${received:-0} ))
  printf '| %-20s | %6s | %7s | %6s | %6s | %9s |\n' "$name" "$lost" "${stall:-?}" "${p50:-?}" "${p99:-?}" "$out_of_use"
  [ "${KEEP_WORK:-0}" = 1 ] && rm -rf "/tmp/bench-links-$name" && cp -r "$dir" "/tmp/bench-links-$name"
  tb_down
}

printf '| %-20s | %6s | %7s | %6s | %6s | %9s |\n' condition lost "stall ms" "p50 ms" "p99 ms" "out ms"
printf '|%s|\n' "----------------------|--------|---------|--------|--------|-----------"
for c in "${ORDER[@]}"; do run_condition "$c"; done
