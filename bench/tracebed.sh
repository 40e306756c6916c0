# The trace-driven test bed the cellular benches share (sourced after tests/e2e/testbed.sh, with
# TRACES, TOOLS and WORK set): uplink k runs through a relay in the router that replays carrier k's
# .up trace towards the endpoint and its .down trace back.
CARRIERS=(TMobile-LTE-short Verizon-LTE-short ATT-LTE-driving-2016)
for c in "${CARRIERS[@]}"; do
  [ -r "$TRACES/$c.up" ] && [ -r "$TRACES/$c.down" ] || { echo "missing $TRACES/$c.up or .down"; exit 2; }
done
# One opportunity per ms: 12 Mbit/s.
seq 1 1000 >"$WORK/const12"

# trace_file SET K DIRECTION
trace_file() {
  if [ "$1" = const ]; then echo "$WORK/const12"; else echo "$TRACES/${CARRIERS[$2]}.$3"; fi
}

new_bed() {
  TB_ID="$$$1"; NS_A=dvA$TB_ID; NS_F=dvF$TB_ID; NS_E=dvE$TB_ID; TB_PIDS=()
  tb_up
}

# start_shapers DIR SET OFFSET PORT TARGET_PORT_BASE TARGET_PORT_STEP
start_shapers() {
  local dir=$1 set=$2 offset=$3 port=$4 base=$5 step=$6 k
  SHAPERS=()
  for k in 0 1 2; do
    ip netns exec "$NS_F" "$TOOLS/traceshaper" "10.70.$k.1:$port" "$ENDPOINT_IP:$((base + k * step))" \
      --up "$(trace_file "$set" $k up)" --down "$(trace_file "$set" $k down)" --delay-ms 20 --queue-bytes 250000 \
      --offset-ms "$offset" --stats "$dir/shaper$k-$port.stats" >"$dir/shaper$k-$port.out" 2>&1 &
    TB_PIDS+=($!)
    SHAPERS+=($!)
  done
  for k in 0 1 2; do tb_wait_log "$dir/shaper$k-$port.out" 10 "traceshaper ready" || return 1; done
}

