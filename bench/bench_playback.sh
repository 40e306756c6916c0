#!/usr/bin/env bash
# Playback, measured in one run on the three-uplink test bed (root).
#  1. CPU seconds per second of the agent delivering a 20 Mbit/s playback stream pulled over three
#     links, against srt-live-transmit relaying the same stream over one SRT hop.
#  2. The highest playback bitrate delivered without a skipped number, over three links.
# Usage: bench/bench_playback.sh [BUILD_DIR] [SECONDS]
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
DURATION=${2:-20}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../tests/e2e/testbed.sh"
tb_need_root
WORK=$(mktemp -d /tmp/dv-bench-XXXXXX)
trap 'tb_down; [ "${KEEP_WORK:-0}" = 1 ] || rm -rf "$WORK"' EXIT
tb_up
head -c $((1316 * 5000)) /dev/urandom >"$WORK/source.bin"

cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}

# play KBPS: endpoint serving the looped source, agent, and a client receiving for DURATION s.
# Prints the agent's CPU seconds and the number of skipped numbers.
play() {
  ip netns exec "$NS_E" "$BUILD/dedavazavidor-endpoint" --port 9000 --latency-ms 1000 \
    --playback-source "$WORK/source.bin" --playback-bitrate "$1" >"$WORK/endpoint.log" 2>&1 &
  local ep=$!
  TB_PIDS+=($ep)
  tb_wait_log "$WORK/endpoint.log" 10 "ENDPOINT LISTEN"
  mkdir -p "$WORK/agent"
  printf 'web_port=18080\nsrt_port=9001\ndestination=srt://%s:9000\n' "$ENDPOINT_IP" >"$WORK/agent/config.ini"
  (cd "$WORK/agent" && exec ip netns exec "$NS_A" "$BUILD/dedavazavidor") >"$WORK/agent.log" 2>&1 &
  local agent=$!
  TB_PIDS+=($agent)
  tb_wait_log "$WORK/agent.log" 10 "START WEB SERVER"
  until ip netns exec "$NS_A" curl -s -m 2 -X POST http://127.0.0.1:18080/api/v2/start | grep -q OK; do sleep 0.2; done
  tb_wait_log "$WORK/agent.log" 10 "SRT START LISTEN"
  ip netns exec "$NS_A" timeout -s INT $((DURATION + 2)) srt-live-transmit -q -a:no \
    'srt://127.0.0.1:9001?streamid=studio%23talkback' file://con >/dev/null 2>&1 &
  local client=$!
  sleep 2  # links connect and the stream settles
  local before after
  before=$(cpu_seconds "$agent")
  sleep "$DURATION"
  after=$(cpu_seconds "$agent")
  wait "$client" 2>/dev/null
  kill -9 "$agent" "$ep" 2>/dev/null
  wait "$agent" "$ep" 2>/dev/null
  echo "$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a - b }') $(grep -c -- '-- SKIP NUMBER: ' "$WORK/agent.log")"
}

read -r agent_cpu skips < <(play 20000)

# The same stream relayed by srt-live-transmit: endpoint side pushes, A relays to a local sink.
ip netns exec "$NS_A" srt-live-transmit -q -a:no 'srt://:9004' file://con >/dev/null 2>&1 &
TB_PIDS+=($!)
ip netns exec "$NS_A" srt-live-transmit -q -a:no 'srt://:9002' 'srt://127.0.0.1:9004' >/dev/null 2>&1 &
RELAY=$!
TB_PIDS+=($RELAY)
sleep 1
bytes=$(( 20000 * 1000 / 8 * (DURATION + 2) / 1316 * 1316 ))
head -c "$bytes" /dev/urandom >"$WORK/relay.bin"
ip netns exec "$NS_E" bash -c "(sleep 1; '$BUILD/dedavazavidor-pacer' 20000 < '$WORK/relay.bin'; sleep 1) |
  timeout -s INT $((DURATION + 6)) srt-live-transmit -q -a:no -chunk:1316 file://con 'srt://10.70.0.2:9002'" \
  >/dev/null 2>&1 &
sleep 3
before=$(cpu_seconds "$RELAY")
sleep "$DURATION"
after=$(cpu_seconds "$RELAY")
relay_cpu=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a - b }')
echo "== playback 20000 kbit/s: agent ${agent_cpu} CPU s over ${DURATION} s ($(awk -v c="$agent_cpu" -v d="$DURATION" 'BEGIN { printf "%.3f", c / d }') CPU s/s, ${skips} skips); srt-live-transmit relay ${relay_cpu} CPU s ($(awk -v c="$relay_cpu" -v d="$DURATION" 'BEGIN { printf "%.3f", c / d }') CPU s/s)"

best=0
for rate in ${RATES:-20000 40000 80000 120000 160000}; do
  read -r cpu skips < <(play "$rate")
  echo "== playback ${rate} kbit/s: ${skips} skips, agent ${cpu} CPU s"
  [ "$skips" = 0 ] || break
  best=$rate
done
echo "== highest playback bitrate without skips over three links: ${best} kbit/s"
