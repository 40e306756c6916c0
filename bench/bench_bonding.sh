#!/usr/bin/env bash
# Cost and ceiling of bonded sending, measured in one run on the three-uplink test bed (root).
#  1. CPU seconds of the agent carrying a 20 Mbit/s live stream for 30 s over three links to the
#     endpoint, against srt-live-transmit relaying the same stream over one SRT hop, and against
#     dedavazavidor-filerelay relaying it into one file-mode link with the links' socket options
#     (what the options cost, and what the agent adds on top), and against the same relay taking
#     turns over three such links to the endpoint (what three libsrt links cost by themselves,
#     without the agent's scheduling and link health); the endpoint against the relay's plain
#     file-mode receiver; the agent's and the endpoint's CPU per thread name.
#  2. The highest bitrate carried with nothing lost, over three links (no shaping), 10 s per step
#     with the pacer as the live caller.
# CPU seconds (utime + stime from /proc) depend less on other load than wall time does, but the
# machine may be shared: run it twice.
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

# thread_ticks PID: "tid name ticks" for every thread of a process (names carry no spaces here).
thread_ticks() {
  local t
  for t in /proc/$1/task/*; do
    awk '{ n = $2; gsub(/[()]/, "", n); print $1, n, $14 + $15 }' "$t/stat" 2>/dev/null
  done
}

# sample_threads PID FILE: appends thread_ticks of PID to FILE every 0.2 s until FILE.stop appears;
# a group's threads end with its caller, so they are seen only while the stream runs.
sample_threads() {
  (while [ -e "/proc/$1/stat" ] && [ ! -e "$2.stop" ]; do thread_ticks "$1" >>"$2"; sleep 0.2; done) &
}

# thread_table LABEL BEFORE SAMPLES: CPU seconds per thread name since the BEFORE snapshot, from
# the last sample of each thread.
thread_table() {
  awk -v hz="$(getconf CLK_TCK)" -v label="$1" '
    FNR == NR { before[$1] = $3; next }
    { name[$1] = $2; last[$1] = $3 }
    END {
      for (t in last) { used[name[t]] += last[t] - before[t]; total += last[t] - before[t] }
      for (n in used) if (used[n] > 0)
        printf "   %-10s %-14s %6.2f s %5.1f %%\n", label, n, used[n] / hz, total ? 100 * used[n] / total : 0
    }' "$2" "$3" | sort -k3 -nr
}

# sample_cpu PID FILE: keeps FILE at the CPU seconds of PID while it runs (it may end by itself);
# replaced whole, so a reader never finds it empty.
sample_cpu() {
  (while [ -e "/proc/$1/stat" ]; do cpu_seconds "$1" >"$2.tmp" 2>/dev/null && mv "$2.tmp" "$2"; sleep 0.2; done) &
}

# pace KBPS FILE PORT: a live caller streaming FILE to 127.0.0.1:PORT inside A.
pace() {
  local seconds=$(( $(stat -c %s "$2") * 8 / ($1 * 1000) * 12 / 10 + 6 ))
  ip netns exec "$NS_A" bash -c "(sleep 1; '$BUILD/dedavazavidor-pacer' $1 < '$2'; sleep 2) |
    timeout -s INT $seconds srt-live-transmit -q -a:no -chunk:1316 file://con 'srt://127.0.0.1:$3?streamid=cam1'" \
    >/dev/null 2>&1
}

# pace_direct KBPS FILE PORT: the pacer itself as the live caller. At 320 Mbit/s and more,
# srt-live-transmit reading the pacer's pipe here did not end within its time limit (all data
# through, but killed after 18 s for a 10 s stream), so the ceiling is found without it.
pace_direct() {
  local seconds=$(( $(stat -c %s "$2") * 8 / ($1 * 1000) * 12 / 10 + 6 ))
  ip netns exec "$NS_A" timeout -s INT $seconds "$BUILD/dedavazavidor-pacer" "$1" \
    "srt://127.0.0.1:$3?streamid=cam1" <"$2" >/dev/null 2>&1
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
  until ip netns exec "$NS_A" curl -s -m 2 -X POST http://127.0.0.1:18080/api/v2/start | grep -q OK; do sleep 0.2; done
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
ep_before=$(cpu_seconds "$EP")
thread_ticks "$AGENT" >"$WORK/agent.t0"
thread_ticks "$EP" >"$WORK/ep.t0"
sample_threads "$AGENT" "$WORK/agent.t1"
sample_threads "$EP" "$WORK/ep.t1"
pace $RATE "$WORK/in.bin" 9001
tb_wait_size "$WORK/out.bin" 20 "$(stat -c %s "$WORK/in.bin")"
after=$(cpu_seconds "$AGENT")
ep_after=$(cpu_seconds "$EP")
touch "$WORK/agent.t1.stop" "$WORK/ep.t1.stop"
agent_cpu=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a - b }')
ep_cpu=$(awk -v a="$ep_after" -v b="$ep_before" 'BEGIN { printf "%.2f", a - b }')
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
sample_cpu "$RELAY" "$WORK/relay.cpu"
pace $RATE "$WORK/in.bin" 9002
sleep 0.5
after=$(cat "$WORK/relay.cpu")
relay_cpu=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a - b }')
kill -9 "$SINK" "$RELAY" 2>/dev/null

# 1c. the same stream into one file-mode link with the links' options, to a plain file-mode receiver
ip netns exec "$NS_E" "$BUILD/dedavazavidor-filerelay" sink 9005 "$WORK/fout.bin" >"$WORK/fsink.log" 2>&1 &
FSINK=$!; TB_PIDS+=($FSINK)
tb_wait_log "$WORK/fsink.log" 10 "LISTEN"
ip netns exec "$NS_A" "$BUILD/dedavazavidor-filerelay" relay 9004 "$ENDPOINT_IP:9005" >"$WORK/frelay.log" 2>&1 &
FRELAY=$!; TB_PIDS+=($FRELAY)
tb_wait_log "$WORK/frelay.log" 10 "LISTEN"
fbefore=$(cpu_seconds "$FRELAY")
fsbefore=$(cpu_seconds "$FSINK")
sample_cpu "$FRELAY" "$WORK/frelay.cpu"
sample_cpu "$FSINK" "$WORK/fsink.cpu"
pace $RATE "$WORK/in.bin" 9004
tb_wait_size "$WORK/fout.bin" 20 "$(stat -c %s "$WORK/in.bin")"
# both end when their peer leaves; give the samplers a last look
for _ in $(seq 50); do [ -e "/proc/$FRELAY/stat" ] || [ -e "/proc/$FSINK/stat" ] || break; sleep 0.1; done
sleep 0.3
file_cpu=$(awk -v a="$(cat "$WORK/frelay.cpu")" -v b="$fbefore" 'BEGIN { printf "%.2f", a - b }')
fsink_cpu=$(awk -v a="$(cat "$WORK/fsink.cpu")" -v b="$fsbefore" 'BEGIN { printf "%.2f", a - b }')
cmp -s "$WORK/in.bin" "$WORK/fout.bin" && flossless=yes || flossless=no
kill -9 "$FSINK" "$FRELAY" 2>/dev/null

# 1d. the same stream over three file-mode links taking turns, to the endpoint
ip netns exec "$NS_E" "$BUILD/dedavazavidor-endpoint" --port 9000 --output "$WORK/rout.bin" --latency-ms 2000 \
  >"$WORK/endpoint3.log" 2>&1 &
EP3=$!; TB_PIDS+=($EP3)
tb_wait_log "$WORK/endpoint3.log" 10 "ENDPOINT LISTEN"
ip netns exec "$NS_A" "$BUILD/dedavazavidor-filerelay" relay 9006 "$ENDPOINT_IP:9000" 3 >"$WORK/rrelay.log" 2>&1 &
RRELAY=$!; TB_PIDS+=($RRELAY)
tb_wait_log "$WORK/rrelay.log" 10 "LISTEN"
rbefore=$(cpu_seconds "$RRELAY")
sample_cpu "$RRELAY" "$WORK/rrelay.cpu"
pace $RATE "$WORK/in.bin" 9006
tb_wait_size "$WORK/rout.bin" 20 "$(stat -c %s "$WORK/in.bin")"
for _ in $(seq 50); do [ -e "/proc/$RRELAY/stat" ] || break; sleep 0.1; done
sleep 0.3
three_cpu=$(awk -v a="$(cat "$WORK/rrelay.cpu")" -v b="$rbefore" 'BEGIN { printf "%.2f", a - b }')
cmp -s "$WORK/in.bin" "$WORK/rout.bin" && rlossless=yes || rlossless=no
kill -9 "$EP3" "$RRELAY" 2>/dev/null
wait "$EP3" "$RRELAY" 2>/dev/null

ratio() { awk -v a="$1" -v r="$2" 'BEGIN { printf "%.2f", (r > 0 ? a / r : 0) }'; }
echo "== CPU seconds at ${RATE} kbit/s for ${DURATION} s (the machine may be shared with other work: run twice)"
printf '   %-44s %6s s  lossless=%s\n' "agent, 3 links" "$agent_cpu" "$lossless"
printf '   %-44s %6s s\n' "srt-live-transmit live relay, 1 hop" "$relay_cpu"
printf '   %-44s %6s s  lossless=%s\n' "file-mode relay, 1 link (links' options)" "$file_cpu" "$flossless"
printf '   %-44s %6s s  lossless=%s\n' "file-mode relay, 3 links taking turns" "$three_cpu" "$rlossless"
printf '   %-44s %6s s\n' "endpoint, 3 links" "$ep_cpu"
printf '   %-44s %6s s\n' "plain file-mode receiver, 1 link" "$fsink_cpu"
echo "== ${RATE} kbit/s for ${DURATION} s: agent (3 links) ${agent_cpu} CPU s, lossless=${lossless}; srt-live-transmit (1 hop) ${relay_cpu} CPU s; ratio $(ratio "$agent_cpu" "$relay_cpu")"
echo "== ratios: agent/live relay $(ratio "$agent_cpu" "$relay_cpu"); agent/file-mode relay $(ratio "$agent_cpu" "$file_cpu"); file-mode relay/live relay $(ratio "$file_cpu" "$relay_cpu"); endpoint/plain receiver $(ratio "$ep_cpu" "$fsink_cpu"); agent/3-link file-mode relay $(ratio "$agent_cpu" "$three_cpu")"
echo "== CPU per thread name during 1a (libsrt's threads are SRT:*)"
thread_table agent "$WORK/agent.t0" "$WORK/agent.t1"
thread_table endpoint "$WORK/ep.t0" "$WORK/ep.t1"

# 2. highest loss-free bitrate, 10 s per step
best=0
for rate in 20000 40000 80000 120000 160000 240000 320000 400000; do
  head -c $(( rate * 1000 / 8 * 10 / 1316 * 1316 )) /dev/urandom >"$WORK/in.bin"
  rm -f "$WORK/out.bin"
  start_pair "$WORK/out.bin"
  pace_direct $rate "$WORK/in.bin" 9001
  tb_wait_size "$WORK/out.bin" 20 "$(stat -c %s "$WORK/in.bin")"
  if cmp -s "$WORK/in.bin" "$WORK/out.bin"; then ok=yes; best=$rate; else ok=no; fi
  stop_pair
  echo "== ${rate} kbit/s: lossless=${ok}"
  # where the loss starts: packets near the start point at the links' first second
  [ "$ok" = yes ] || { ls -l "$WORK/in.bin" "$WORK/out.bin"
    cmp "$WORK/in.bin" "$WORK/out.bin" 2>&1 | awk '/differ/ { printf "first lost payload: %d\n", ($5 - 1) / 1316 + 1 }'; grep -E "SKIP|GROUP END" "$WORK/endpoint.log" | tail -3;
    grep -vE "STATS|INIT SENDER|TRY CONNECT|allocated" "$WORK/agent.log" | tail -12; }
  [ "$ok" = yes ] || break
done
echo "== highest loss-free bitrate over three links: ${best} kbit/s"
