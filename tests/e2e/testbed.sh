# Three-uplink test bed in network namespaces (sourced by the end-to-end tests).
#   A: the agent, uplinks u0..u2 (10.70.k.2/24), one default route per uplink (metrics 100, 101, 102)
#   F: the network in between, f0..f2 (10.70.k.1/24) and g0 (10.70.9.2/24), forwarding
#   E: the far endpoint, e0 (10.70.9.1/24)
# Names carry a per-run suffix; tb_down removes everything, also after a failure.

TB_ID=${TB_ID:-$$}
NS_A=dvA$TB_ID
NS_F=dvF$TB_ID
NS_E=dvE$TB_ID
ENDPOINT_IP=10.70.9.1
TB_PIDS=()

tb_need_root() {
  if [ "$(id -u)" != 0 ] || ! ip netns add "dvprobe$TB_ID" 2>/dev/null; then
    echo "SKIP: needs root and network namespaces"
    exit 77
  fi
  ip netns del "dvprobe$TB_ID"
}

tb_up() {
  local k
  for ns in $NS_A $NS_F $NS_E; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  for k in 0 1 2; do
    ip link add "u$k" netns "$NS_A" type veth peer name "f$k" netns "$NS_F"
    ip -n "$NS_A" addr add "10.70.$k.2/24" dev "u$k"
    ip -n "$NS_F" addr add "10.70.$k.1/24" dev "f$k"
    ip -n "$NS_A" link set "u$k" up
    ip -n "$NS_F" link set "f$k" up
    ip -n "$NS_A" route add default via "10.70.$k.1" dev "u$k" metric "10$k"
  done
  ip link add e0 netns "$NS_E" type veth peer name g0 netns "$NS_F"
  ip -n "$NS_E" addr add "$ENDPOINT_IP/24" dev e0
  ip -n "$NS_F" addr add 10.70.9.2/24 dev g0
  ip -n "$NS_E" link set e0 up
  ip -n "$NS_F" link set g0 up
  ip -n "$NS_E" route add default via 10.70.9.2
  ip netns exec "$NS_F" sysctl -qw net.ipv4.ip_forward=1
}

tb_down() {
  local pid
  for pid in "${TB_PIDS[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for pid in "${TB_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in $NS_A $NS_F $NS_E; do ip netns del "$ns" 2>/dev/null; done
  true
}

# Makes uplink k silent in the router: its interface stays up, everything through it is dropped
# (also what goes to or comes from a relay in the router itself).
# $2: both (default), out (agent to network) or in (network to agent).
tb_blackhole() {
  local k=$1 dir=${2:-both}
  tb_nft "bh$k" "$([ "$dir" != in ] && echo "iifname \"f$k\" drop")" "$([ "$dir" != out ] && echo "oifname \"f$k\" drop")"
}

# Drops a share (percent) of the packets through uplink k, both ways.
tb_random_loss() {
  tb_nft "bh$1" "iifname \"f$1\" numgen random mod 100 < $2 drop" "oifname \"f$1\" numgen random mod 100 < $2 drop"
}

# tb_nft TABLE PREROUTING_RULE POSTROUTING_RULE (either may be empty)
tb_nft() {
  ip netns exec "$NS_F" nft "add table inet $1"
  ip netns exec "$NS_F" nft "add chain inet $1 pre { type filter hook prerouting priority 0 ; }"
  ip netns exec "$NS_F" nft "add chain inet $1 post { type filter hook postrouting priority 0 ; }"
  [ -n "$2" ] && ip netns exec "$NS_F" nft "add rule inet $1 pre $2"
  [ -n "$3" ] && ip netns exec "$NS_F" nft "add rule inet $1 post $3"
  true
}

tb_lift() {
  ip netns exec "$NS_F" nft "delete table inet bh$1"
}

# Bytes sent by uplink k so far.
tb_tx_bytes() {
  ip netns exec "$NS_A" cat "/sys/class/net/u$1/statistics/tx_bytes"
}

# Waits up to $2 seconds for the file $1 to contain $3.
tb_wait_log() {
  local deadline=$((SECONDS + $2))
  until grep -q -- "$3" "$1" 2>/dev/null; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

# Waits up to $2 seconds for the file $1 to reach $3 bytes.
tb_wait_size() {
  local deadline=$((SECONDS + $2))
  until [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$3" ]; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
