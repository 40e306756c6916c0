#!/usr/bin/env bash
# Bonded sending end to end over three uplinks in network namespaces.
# Usage: bonding_netns.sh BUILD_DIR SCENARIO
#   (three_uplinks | failover | failover_down | aggregation | ffmpeg | playback | playback_outage | cellular)
# The endpoint runs at its default wait, as users run it.
# Exit 77 (skipped) without root or namespaces.
set -uo pipefail
BUILD=$(cd "$1" && pwd)
SCENARIO=$2
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/testbed.sh"
tb_need_root

WORK=$(mktemp -d /tmp/dv-e2e-XXXXXX)
cleanup() {
  tb_down
  [ "${KEEP_WORK:-0}" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- agent log (tail)"; tail -n 40 "$WORK/agent.log" 2>/dev/null
  echo "--- endpoint log (tail)"; tail -n 20 "$WORK/endpoint.log" 2>/dev/null
  exit 1
}

tb_up

start_endpoint() {
  ip netns exec "$NS_E" "$BUILD/dedavazavidor-endpoint" --port 9000 --output "$1" >"$WORK/endpoint.log" 2>&1 &
  TB_PIDS+=($!)
  tb_wait_log "$WORK/endpoint.log" 10 "ENDPOINT LISTEN" || fail "endpoint did not start"
}

# start_agent [EXTRA_CONFIG_LINES]
start_agent() {
  mkdir -p "$WORK/agent"
  printf 'web_port=18080\nsrt_port=9001\ndestination=srt://%s:9000\nbackup=1\n%s' "$ENDPOINT_IP" "${1:-}" >"$WORK/agent/config.ini"
  (cd "$WORK/agent" && exec ip netns exec "$NS_A" "$BUILD/dedavazavidor" "$BUILD/WEB") >"$WORK/agent.log" 2>&1 &
  TB_PIDS+=($!)
  tb_wait_log "$WORK/agent.log" 10 "START WEB SERVER" || fail "agent did not start"
  local deadline=$((SECONDS + 10))
  until ip netns exec "$NS_A" curl -s -m 2 -X POST http://127.0.0.1:18080/api/v2/start | grep -q OK; do
    [ $SECONDS -ge $deadline ] && fail "start route did not answer"
    sleep 0.2
  done
  tb_wait_log "$WORK/agent.log" 10 "SRT START LISTEN 9001" || fail "listener did not start"
}

# push FILE KBPS: paces the file into the agent's listener as a live SRT caller.
push() {
  # srt-live-transmit drops what it reads before it is connected, so the data starts a second
  # later; it does not end at the end of its input, so it is stopped once everything went out.
  local seconds=$(( $(stat -c %s "$1") * 8 / ($2 * 1000) + 4 ))
  ip netns exec "$NS_A" bash -c \
    "(sleep 1; '$BUILD/dedavazavidor-pacer' $2 < '$1'; sleep 2) |
     timeout -s INT $seconds srt-live-transmit -q -a:no -chunk:1316 file://con 'srt://127.0.0.1:9001?streamid=cam1'" \
    >>"$WORK/push.log" 2>&1
  true
}

# Longest time in seconds, sampled every 0.1 s, during which FILE did not grow, until it reaches SIZE.
watch_stall() {
  local file=$1 size=$2 last=-1 since=$SECONDS longest=0 now_ms start_ms
  start_ms=$(date +%s%3N)
  local stall_from=$start_ms
  while :; do
    local cur
    cur=$(stat -c %s "$file" 2>/dev/null || echo 0)
    now_ms=$(date +%s%3N)
    if [ "$cur" != "$last" ]; then
      [ $((now_ms - stall_from)) -gt "$longest" ] && [ "$last" -gt 0 ] && longest=$((now_ms - stall_from))
      stall_from=$now_ms
      last=$cur
    fi
    [ "$cur" -ge "$size" ] && break
    [ $((now_ms - start_ms)) -gt 90000 ] && break
    sleep 0.1
  done
  echo "$longest"
}

uplink_share() {
  local k
  for k in 0 1 2; do printf 'u%s=%s ' "$k" "$(tb_tx_bytes "$k")"; done
  echo
}

check_output() {
  tb_wait_size "$2" 30 "$(stat -c %s "$1")" || true
  cmp -s "$1" "$2" || fail "output differs from input ($(stat -c %s "$1") bytes in, $(stat -c %s "$2" 2>/dev/null) out)"
}

case $SCENARIO in
  three_uplinks)
    head -c $((1316 * 2000)) /dev/urandom >"$WORK/in.bin"
    start_endpoint "$WORK/out.bin"
    start_agent
    before=($(tb_tx_bytes 0) $(tb_tx_bytes 1) $(tb_tx_bytes 2))
    push "$WORK/in.bin" 6000
    check_output "$WORK/in.bin" "$WORK/out.bin"
    for k in 0 1 2; do
      sent=$(( $(tb_tx_bytes $k) - before[k] ))
      # handshakes and keep-alives alone stay far below two chunks
      [ "$sent" -gt 21248 ] || fail "uplink u$k carried only $sent bytes"
    done
    echo "uplinks: $(uplink_share)"
    ;;
  failover | failover_down)
    # 14 s of stream; the uplink fails after about 3 s, so the link's failure is found mid-stream:
    # silently (the network drops everything through it) or with its interface taken down.
    head -c $((1316 * 8000)) /dev/urandom >"$WORK/in.bin"
    start_endpoint "$WORK/out.bin"
    start_agent
    push "$WORK/in.bin" 6000 &
    pusher=$!
    tb_wait_size "$WORK/out.bin" 20 $((1316 * 800)) || fail "stream did not start"
    if [ "$SCENARIO" = failover ]; then tb_blackhole 1; else ip -n "$NS_A" link set u1 down; fi
    echo "u1 failed at $(stat -c %s "$WORK/out.bin") bytes out"
    stall=$(watch_stall "$WORK/out.bin" "$(stat -c %s "$WORK/in.bin")")
    wait "$pusher"
    check_output "$WORK/in.bin" "$WORK/out.bin"
    grep -q -- "-- emergencySafeDataFromSender 0 cnt: " "$WORK/agent.log" || fail "the failed link's chunks were not resent"
    grep -q -- "-- LINK SUSPECT u1 " "$WORK/agent.log" || fail "the failed link was not taken out of use"
    echo "longest output stall: ${stall} ms"
    echo "uplinks: $(uplink_share)"
    ;;
  aggregation)
    for k in 0 1 2; do
      ip netns exec "$NS_A" tc qdisc add dev "u$k" root tbf rate 4mbit burst 32kbit latency 400ms
    done
    head -c $((1316 * 6000)) /dev/urandom >"$WORK/in.bin"
    start_endpoint "$WORK/out.bin"
    start_agent
    push "$WORK/in.bin" 9000
    check_output "$WORK/in.bin" "$WORK/out.bin"
    echo "uplinks: $(uplink_share)"
    ;;
  ffmpeg)
    start_endpoint "$WORK/out.ts"
    start_agent
    # ffmpeg encodes the pattern in real time. A caller that closes right at the end loses what
    # the listener still held back for its receive latency, and srt-live-transmit never sends a
    # last piece shorter than its chunk; so the pacer's SRT caller carries ffmpeg's output.
    ip netns exec "$NS_A" bash -c \
      "ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=25 -t 6 \
          -c:v mpeg2video -b:v 1500k -f mpegts pipe:1 |
       timeout 30 '$BUILD/dedavazavidor-pacer' 0 'srt://127.0.0.1:9001?streamid=cam1'" \
      >"$WORK/ffmpeg.log" 2>&1 || fail "ffmpeg: $(cat "$WORK/ffmpeg.log")"
    sleep 3
    probe=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames:format=duration \
      -of default=nw=1 "$WORK/out.ts" 2>"$WORK/ffprobe.err")
    [ -s "$WORK/ffprobe.err" ] && fail "ffprobe reported errors: $(head -5 "$WORK/ffprobe.err")"
    frames=$(echo "$probe" | sed -n 's/nb_read_frames=//p' | head -1)
    duration=$(echo "$probe" | sed -n 's/duration=//p' | head -1)
    echo "frames=$frames duration=$duration"
    [ "${frames:-0}" -eq 150 ] || fail "${frames:-0} of 150 frames came through"
    awk -v d="$duration" 'BEGIN { exit !(d >= 5.5 && d <= 6.5) }' || fail "duration $duration, expected about 6 s"
    ;;
  playback)
    # The endpoint serves a looped file over the agent's three playback links; one uplink fails.
    head -c $((1316 * 3000)) /dev/urandom >"$WORK/source.bin"
    ip netns exec "$NS_E" "$BUILD/dedavazavidor-endpoint" --port 9000 --latency-ms 1000 \
      --playback-source "$WORK/source.bin" --playback-bitrate 4000 >"$WORK/endpoint.log" 2>&1 &
    TB_PIDS+=($!)
    tb_wait_log "$WORK/endpoint.log" 10 "ENDPOINT LISTEN" || fail "endpoint did not start"
    start_agent
    ip netns exec "$NS_A" curl -s -m 2 --data-urlencode "config=$(printf 'web_port=18080\nsrt_port=9001\ndestination=srt://%s:9000\nin_wait_ms=300\n' "$ENDPOINT_IP")" \
      http://127.0.0.1:18080/api/v2/config >/dev/null
    ip netns exec "$NS_A" bash -c "timeout -s INT 16 srt-live-transmit -q -a:no \
      'srt://127.0.0.1:9001?streamid=studio%23talkback' file://con > '$WORK/got.bin'" 2>>"$WORK/push.log" &
    client=$!
    tb_wait_size "$WORK/got.bin" 20 $((1316 * 1000)) || fail "playback did not start"
    ip -n "$NS_A" link set u1 down
    at_down=$(stat -c %s "$WORK/got.bin")
    [ -n "${TRACE_GROWTH:-}" ] && for i in $(seq 1 24); do echo "t+$((i/2))s $(stat -c %s "$WORK/got.bin")"; sleep 0.5; done
    wait "$client"
    total=$(stat -c %s "$WORK/got.bin")
    [ "$total" -gt $((at_down + 1316 * 300)) ] || fail "the stream did not go on after the uplink failed ($at_down then $total bytes)"
    echo "numbers skipped after the uplink failed: $(grep -c -- "-- SKIP NUMBER: " "$WORK/agent.log")"
    # Every payload is one of the source's, in source order, none twice: the delivered numbers rise.
    python3 - "$WORK/source.bin" "$WORK/got.bin" <<'PY' || fail "playback out of order or duplicated"
import sys
src = open(sys.argv[1], 'rb').read(); got = open(sys.argv[2], 'rb').read()
P = 1316; n = len(src) // P
index = {src[i*P:(i+1)*P]: i for i in range(n)}
last = -1; turns = 0; skipped = 0
for k in range(len(got) // P):
    i = index.get(got[k*P:(k+1)*P])
    if i is None: sys.exit("payload %d is not from the source" % k)
    absolute = turns * n + i
    if absolute <= last: absolute += n; turns += 1
    if absolute <= last: sys.exit("payload %d repeats or goes back" % k)
    skipped += absolute - last - 1 if last >= 0 else 0
    last = absolute
print("delivered %d payloads in order, %d skipped" % (len(got) // P, skipped))
PY
    echo "uplinks: $(uplink_share)"
    ;;
  playback_outage)
    # Every uplink goes silent (dropped in the router, interfaces up) for longer than libsrt's 5 s
    # and the endpoint's grace, all at defaults: the endpoint ends the return stream and, once the
    # links are back, starts it again numbered from 1. The playback links keep trying meanwhile,
    # so the stream is back with the uplinks, not at the next interface check (up to 20 s later).
    head -c $((1316 * 20000)) /dev/urandom >"$WORK/source.bin"
    ip netns exec "$NS_E" "$BUILD/dedavazavidor-endpoint" --port 9000 \
      --playback-source "$WORK/source.bin" --playback-bitrate 4000 >"$WORK/endpoint.log" 2>&1 &
    TB_PIDS+=($!)
    tb_wait_log "$WORK/endpoint.log" 10 "ENDPOINT LISTEN" || fail "endpoint did not start"
    start_agent
    ip netns exec "$NS_A" bash -c "timeout -s INT 90 srt-live-transmit -q -a:no \
      'srt://127.0.0.1:9001?streamid=studio%23talkback' file://con > '$WORK/got.bin'" 2>>"$WORK/push.log" &
    client=$!
    TB_PIDS+=($client)
    # Past 1,024 packets: a shorter stream is followed again only once the new numbers pass it.
    tb_wait_size "$WORK/got.bin" 20 $((1316 * 2000)) || fail "playback did not start"
    for k in 0 1 2; do tb_blackhole $k; done
    sleep 10
    for k in 0 1 2; do tb_lift $k; done
    at_lift=$(stat -c %s "$WORK/got.bin")
    lifted=$SECONDS
    tb_wait_size "$WORK/got.bin" 5 $((at_lift + 1316 * 400)) ||
      fail "the return stream did not come back within 5 s of the uplinks ($at_lift then $(stat -c %s "$WORK/got.bin") bytes)"
    echo "the return stream came back within $((SECONDS - lifted)) s of the uplinks"
    grep -q -- "-- NUMBERS START AGAIN: " "$WORK/agent.log" || fail "the agent did not follow the new numbering"
    ;;
  cellular)
    # Each uplink replays a real LTE trace each way (tools/traceshaper.cpp: 250 kB queues, 20 ms one
    # way), so its capacity swings every 100 ms and pauses at times; a 3 Mbit/s stream, a tenth of
    # what the three carry on average there, must arrive whole with the endpoint at its default wait.
    traces=${TRACE_DIR:-$HERE/../../../shared/traces}
    carriers=(TMobile-LTE-short Verizon-LTE-short ATT-LTE-driving-2016)
    dests=""
    for k in 0 1 2; do
      [ -r "$traces/${carriers[k]}.up" ] || { echo "SKIP: no traces in $traces"; exit 77; }
      ip netns exec "$NS_F" "$BUILD/traceshaper" "10.70.$k.1:7000" "$ENDPOINT_IP:9000" \
        --up "$traces/${carriers[k]}.up" --down "$traces/${carriers[k]}.down" --delay-ms 20 --queue-bytes 250000 \
        --offset-ms 60000 >"$WORK/shaper$k.out" 2>&1 &
      TB_PIDS+=($!)
      dests+="u$k=srt://10.70.$k.1:7000"$'\n'
    done
    for k in 0 1 2; do tb_wait_log "$WORK/shaper$k.out" 10 "traceshaper ready" || fail "relay $k did not start"; done
    head -c $((1316 * 4000)) /dev/urandom >"$WORK/in.bin"
    start_endpoint "$WORK/out.bin"
    start_agent "$dests"
    push "$WORK/in.bin" 3000
    check_output "$WORK/in.bin" "$WORK/out.bin"
    # From 60 s on, the TMobile and ATT traces pause under 200 ms either way for the next 20 s:
    # those links are slow at times, never silent. (Verizon's pauses 1.7 s: its link may be suspect.)
    flaps=$(grep -E -- "-- LINK SUSPECT (u0|u2) " "$WORK/agent.log")
    [ -z "$flaps" ] || fail "a link that was only slow was taken for silent: $flaps"
    echo "suspect events: $(grep -c -- "-- LINK SUSPECT " "$WORK/agent.log"), chunks sent again over faster links: $(grep -o "sent [0-9]* chunks again" "$WORK/agent.log" | awk '{s+=$2} END {print s+0}')"
    echo "uplinks: $(uplink_share)"
    ;;
  *) fail "unknown scenario $SCENARIO" ;;
esac
echo "PASS: $SCENARIO"
