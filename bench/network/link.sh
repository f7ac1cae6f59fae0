# Two network namespaces of our own joined by an impaired link, for bench/network/run.sh.
# Source it; needs root, vde2 and iproute2. Everything it makes is removed by link_teardown.
#
#   namespace A: tap "tvb0" 10.77.0.1/24 ── vde_switch (hub) ── wirefilter ── tap "tvb1" 10.77.0.2/24 :namespace B
#
# This kernel has no netem; vde's wirefilter impairs the frames between the hub and B's tap,
# in both directions: delay with jitter (kept in order), loss, and a bandwidth cap whose
# queue holds a quarter of a second. The cap can change during a call (link_set_bandwidth).
ns_a=tvbench-a-$$ ns_b=tvbench-b-$$
addr_a=10.77.0.1 addr_b=10.77.0.2

link_up() { # work-dir
  link_dir=$1/vde
  mkdir -p "$link_dir"
  ip netns add "$ns_a"
  ip netns add "$ns_b"
  for ns in "$ns_a" "$ns_b"; do
    # No IPv6: its link-local addresses would be a second path; loopback for the signaling relay.
    ip netns exec "$ns" sh -c 'echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6'
    ip -n "$ns" link set lo up
  done
  ip netns exec "$ns_a" vde_switch --daemon --hub --tap tvb0 --sock "$link_dir/switch" \
    --pidfile "$link_dir/switch.pid" </dev/null >"$link_dir/switch.log" 2>&1
  # The switch may make its tap only after it has gone to the background.
  for _ in $(seq 1 50); do ip -n "$ns_a" link show tvb0 >/dev/null 2>&1 && break; sleep 0.1; done
  ip -n "$ns_a" addr add "$addr_a/24" dev tvb0
  ip -n "$ns_a" link set tvb0 up
}

# (Re)starts the wirefilter between the hub and B with the given options (wirefilter's own:
# -d MS+JITTER, -l PERCENT, -b BYTES_PER_S ...); B's tap exists while it runs.
link_impair() {
  link_stop_filter
  # A management socket of its own per filter: a filter that is ending removes its socket's path.
  link_serial=$(( ${link_serial:-0} + 1 ))
  link_mgmt="$link_dir/filter$link_serial.mgmt"
  setsid -f sh -c 'dir=$1 mgmt=$2; shift 2; echo $$ >"$dir/filter.pgid"; sleep infinity | ip netns exec "$0" wirefilter --mgmt "$mgmt" -v "$dir/switch:tap://tvb1" "$@"' \
    "$ns_b" "$link_dir" "$link_mgmt" "$@" </dev/null >"$link_dir/filter.log" 2>&1
  for _ in $(seq 1 50); do ip -n "$ns_b" link show tvb1 >/dev/null 2>&1 && break; sleep 0.1; done
  ip -n "$ns_b" addr add "$addr_b/24" dev tvb1
  ip -n "$ns_b" link set tvb1 up
  # Reachable once a connection to a closed port is refused (no ping on a minimal system).
  for _ in $(seq 1 50); do
    case "$(ip netns exec "$ns_a" timeout 2 bash -c "</dev/tcp/$addr_b/9" 2>&1)" in *refused*) return 0 ;; esac
    sleep 0.2
  done
  echo "link: no path from A to B"; cat "$link_dir/filter.log"; return 1
}

# A new bandwidth cap on the running wirefilter, through its management socket.
link_set_bandwidth() { # bytes/s
  node "$(dirname "${BASH_SOURCE[0]}")/mgmt.mjs" "$link_mgmt" bandwidth "$1"
}

link_stop_filter() {
  if [ -n "${link_dir:-}" ] && [ -f "$link_dir/filter.pgid" ]; then
    kill -- -"$(cat "$link_dir/filter.pgid")" 2>/dev/null || true
    rm -f "$link_dir/filter.pgid"
    for _ in $(seq 1 50); do ip -n "$ns_b" link show tvb1 >/dev/null 2>&1 || break; sleep 0.1; done
  fi
}

link_teardown() {
  link_stop_filter
  if [ -n "${link_dir:-}" ] && [ -f "$link_dir/switch.pid" ]; then
    local switch
    switch=$(cat "$link_dir/switch.pid")
    kill "$switch" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$switch" 2>/dev/null || break; sleep 0.1; done
    rm -f "$link_dir/switch.pid"
  fi
  for ns in "$ns_a" "$ns_b"; do
    # Whatever still runs inside goes first, then the namespace.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}

# The signaling server on this machine's loopback (dev mode, data in WORK/server) and the path
# to it from both namespaces: a Unix socket relay on each side, so only the media crosses the
# impaired link. Brings the link up; sets `port` and `tls` (the server's development CA
# directory), exports TARVELO_CA_FILE, and adds what it starts to the caller's `pids`.
link_serve() { # build-dir work-dir
  local build=$1 work=$2 relay
  relay="$(dirname "${BASH_SOURCE[0]}")/relay.mjs"
  "$build/server/tarvelo-server" --dev --data "$work/server" --listen 127.0.0.1 --port 0 >"$work/server.out" 2>"$work/server.log" &
  pids+=($!)
  for _ in $(seq 1 100); do grep -q "Listening on port" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  port=$(grep -o 'Listening on port [0-9]*' "$work/server.out" | grep -o '[0-9]*$')
  tls="$work/server/dev-tls"
  export TARVELO_CA_FILE="$tls/ca.pem"
  link_up "$work"
  node "$relay" unix-to-tcp "$work/signaling.sock" "$port" >"$work/relay.log" 2>&1 &
  pids+=($!)
  for ns in "$ns_a" "$ns_b"; do
    ip netns exec "$ns" node "$relay" tcp-to-unix "$port" "$work/signaling.sock" >>"$work/relay.log" 2>&1 &
    pids+=($!)
  done
}
