#!/usr/bin/env bash
# Cost and ceiling of bonded sending, measured in one run on the three-uplink test bed (root).
#  1. CPU seconds of the agent carrying a 20 Mbit/s live stream for 30 s over three links to the
#     endpoint, against srt-live-transmit relaying the same stream over one SRT hop.
#  2. The highest bitrate carried with nothing lost, over three links (no shaping).
# Usage: bench/bench_bonding.sh [BUILD_DIR] [SECONDS]
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
DURATION=${2:-30}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../tests/e2e/testbed.sh"
tb_need_root
WORK=$(mktemp -d /tmp/dv-bench-XXXXXX)
trap 'tb_down; rm -rf "$WORK"' EXIT
tb_up

cpu_seconds() {  # utime + stime of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}

# pace KBPS FILE PORT: a live caller streaming FILE to 127.0.0.1:PORT inside A.
pace() {
  local seconds=$(( $(stat -c %s "$2") * 8 / ($1 * 1000) * 12 / 10 + 6 ))
  ip netns exec "$NS_A" bash -c "(sleep 1; '$BUILD/dedavazavidor-pacer' $1 < '$2'; sleep 2) |
    timeout -s INT $seconds srt-live-transmit -q -a:no -chunk:1316 file://con 'srt://127.0.0.1:$3?streamid=cam1'" \
    >/dev/null 2>&1
}

start_pair() {  # endpoint in E writing to $1, agent in A
  ip netns exec "$NS_E" "$BUILD/dedavazavidor-endpoint" --port 9000 --output "$1" --latency-ms 2000 \
    >"$WORK/endpoint.log" 2>&1 &
  EP=$!
  TB_PIDS+=($EP)
  tb_wait_log "$WORK/endpoint.log" 10 "ENDPOINT LISTEN"
  mkdir -p "$WORK/agent"
  printf 'web_port=18080\nsrt_port=9001\ndestination=srt://%s:9000\n' "$ENDPOINT_IP" >"$WORK/agent/config.ini"
  (cd "$WORK/agent" && exec ip netns exec "$NS_A" "$BUILD/dedavazavidor") >"$WORK/agent.log" 2>&1 &
  AGENT=$!
  TB_PIDS+=($AGENT)
  tb_wait_log "$WORK/agent.log" 10 "START WEB SERVER"
  until ip netns exec "$NS_A" curl -s -m 2 -d '' http://127.0.0.1:18080/api/v2/start | grep -q OK; do sleep 0.2; done
  tb_wait_log "$WORK/agent.log" 10 "SRT START LISTEN"
}

stop_pair() {
  kill -9 "$AGENT" "$EP" 2>/dev/null
  wait "$AGENT" "$EP" 2>/dev/null
}

RATE=20000
head -c $(( RATE * 1000 / 8 * DURATION / 1316 * 1316 )) /dev/urandom >"$WORK/in.bin"

# 1a. the agent over three links
start_pair "$WORK/out.bin"
before=$(cpu_seconds "$AGENT")
pace $RATE "$WORK/in.bin" 9001
tb_wait_size "$WORK/out.bin" 20 "$(stat -c %s "$WORK/in.bin")"
after=$(cpu_seconds "$AGENT")
agent_cpu=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a - b }')
cmp -s "$WORK/in.bin" "$WORK/out.bin" && lossless=yes || lossless=no
stop_pair

# 1b. srt-live-transmit relaying the same stream over one hop
ip netns exec "$NS_E" srt-live-transmit -q -a:no 'srt://:9003' file://con >/dev/null 2>"$WORK/sink.log" &
SINK=$!; TB_PIDS+=($SINK)
ip netns exec "$NS_A" srt-live-transmit -q -a:no -chunk:1316 'srt://:9002' "srt://$ENDPOINT_IP:9003" >"$WORK/relay.log" 2>&1 &
RELAY=$!; TB_PIDS+=($RELAY)
sleep 1
before=$(cpu_seconds "$RELAY")
# the relay ends with its caller: sample its CPU time while it runs
(while [ -e "/proc/$RELAY/stat" ]; do cpu_seconds "$RELAY" >"$WORK/relay.cpu" 2>/dev/null; sleep 0.2; done) &
pace $RATE "$WORK/in.bin" 9002
sleep 0.5
after=$(cat "$WORK/relay.cpu")
relay_cpu=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a - b }')
kill -9 "$SINK" "$RELAY" 2>/dev/null

echo "== ${RATE} kbit/s for ${DURATION} s: agent (3 links) ${agent_cpu} CPU s, lossless=${lossless}; srt-live-transmit (1 hop) ${relay_cpu} CPU s; ratio $(awk -v a="$agent_cpu" -v r="$relay_cpu" 'BEGIN { printf "%.2f", (r > 0 ? a / r : 0) }')"

# 2. highest loss-free bitrate, 10 s per step
best=0
for rate in 20000 40000 80000 120000 160000 240000; do
  head -c $(( rate * 1000 / 8 * 10 / 1316 * 1316 )) /dev/urandom >"$WORK/in.bin"
  rm -f "$WORK/out.bin"
  start_pair "$WORK/out.bin"
  pace $rate "$WORK/in.bin" 9001
  tb_wait_size "$WORK/out.bin" 20 "$(stat -c %s "$WORK/in.bin")"
  if cmp -s "$WORK/in.bin" "$WORK/out.bin"; then ok=yes; best=$rate; else ok=no; fi
  stop_pair
  echo "== ${rate} kbit/s: lossless=${ok}"
  [ "$ok" = yes ] || { ls -l "$WORK/in.bin" "$WORK/out.bin"; grep -E "SKIP|GROUP END" "$WORK/endpoint.log" | tail -3;
    grep -vE "STATS|INIT SENDER|TRY CONNECT|allocated" "$WORK/agent.log" | tail -12; }
  [ "$ok" = yes ] || break
done
echo "== highest loss-free bitrate over three links: ${best} kbit/s"
