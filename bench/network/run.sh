#!/usr/bin/env bash
# Video calls over an impaired link, Tarvelo beside Chromium, in one run (run by hand, as root):
#
#   bench/network/run.sh BUILD_DIR [SECONDS] [CONDITION...]
#
# Two network namespaces of our own are joined by a vde hub and a wirefilter (link.sh); the
# signaling server runs on this machine's loopback and reaches both namespaces through a Unix
# socket relay, so only the media crosses the impaired link. Per condition, a SECONDS-long
# (default 60) video call between two tarvelo-cli clients (test media), then the same call
# between two Chromium pages (fake camera and microphone), each end in its own namespace.
# Both taps are captured; report.mjs turns captures and page statistics into the table.
# Conditions (default: all): clean delay loss cap700 capdrop.
# With TARVELO_BENCH_LOGS=DIR, what each end printed is kept there (DIR/CONDITION-STACK-ROLE.out),
# with the captures of both taps (DIR/CONDITION-STACK-a.pcap, -b.pcap);
# TARVELO_RATE_LOG=1 has the Tarvelo clients print every decision of their rate control.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [SECONDS] [CONDITION...]}" && pwd)
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
conditions=("$@")
[ ${#conditions[@]} -gt 0 ] || conditions=(clean delay loss cap700 capdrop)
[ "$(id -u)" -eq 0 ] || { echo "run.sh needs root (network namespaces)"; exit 1; }
for tool in vde_switch wirefilter tcpdump node chromium ip; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps"; exit 1; }
done
"$here/../../tests/e2e/browser/setup" >/dev/null

work=$(mktemp -d)
pids=()
source "$here/link.sh"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  link_teardown
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

link_serve "$build" "$work"

# name, wirefilter options, cap in kbit/s for the table, seconds into the call at which the cap drops to 500 kbit/s
condition_args() {
  case "$1" in
    clean) echo "-" ;;
    delay) echo "- -d 80+10" ;;
    loss) echo "- -l 3" ;;
    cap700) echo "700 -b 87500 -c 21875" ;;
    capdrop) echo "2000→500 -b 250000 -c 31250" ;;
    *) echo "unknown condition $1" >&2; return 1 ;;
  esac
}

capture() { # stack
  for end in a b; do
    local ns dev
    ns=$([ $end = a ] && echo "$ns_a" || echo "$ns_b")
    dev=$([ $end = a ] && echo tvb0 || echo tvb1)
    ip netns exec "$ns" tcpdump -i "$dev" -s 96 -U -w "$work/$1-$end.pcap" udp >/dev/null 2>&1 &
    capture_pids+=($!)
  done
  sleep 1
}

stop_capture() {
  for p in "${capture_pids[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  capture_pids=()
}

# Drops the cap to 500 kbit/s half way through the call, once the marker file appears.
drop_cap_later() { # marker-file
  (
    for _ in $(seq 1 600); do [ -e "$1" ] && break; sleep 0.1; done
    sleep $((seconds / 2))
    # The time first: the filter takes the new cap at once, its management socket answers late.
    date +%s.%N >"$work/drop.time"
    link_set_bandwidth 62500 && echo "cap dropped to 500 kbit/s at $(date -d @"$(cat "$work/drop.time")" +%T)" >&2
  ) &
  drop_pid=$!
  pids+=($drop_pid)
}

run_tarvelo() { # condition
  rm -f "$work"/tarvelo-* "$work/tarvelo.connected" "$work/drop.time"
  capture tarvelo
  local callee caller
  ip netns exec "$ns_b" "$here/../../tests/with-keyring" "$here/tarvelo_side.sh" callee "$work" "$build/cli/tarvelo-cli" "$port" "$seconds" &
  callee=$!
  pids+=($callee)
  ip netns exec "$ns_a" "$here/../../tests/with-keyring" "$here/tarvelo_side.sh" caller "$work" "$build/cli/tarvelo-cli" "$port" "$seconds" &
  caller=$!
  pids+=($caller)
  if [ "$1" = capdrop ]; then
    (for _ in $(seq 1 600); do grep -q "Состояние: разговор" "$work/tarvelo-caller.out" 2>/dev/null && break; sleep 0.1; done
     touch "$work/tarvelo.connected") &
    pids+=($!)
    drop_cap_later "$work/tarvelo.connected"
  fi
  wait "$caller" || echo "tarvelo caller: $(tail -3 "$work/tarvelo-caller.out" 2>/dev/null | tr '\n' ' ')" >&2
  timeout 20 tail --pid="$callee" -f /dev/null || kill "$callee" 2>/dev/null || true
  stop_capture
}

run_chromium() { # condition
  rm -f "$work"/browser-* "$work/drop.time"
  capture chromium
  local callee caller
  ip netns exec "$ns_b" node "$here/browser_side.mjs" callee --work "$work" --port "$port" --tls "$tls" --seconds "$seconds" \
    >"$work/browser-callee.log" 2>&1 &
  callee=$!
  pids+=($callee)
  ip netns exec "$ns_a" node "$here/browser_side.mjs" caller --work "$work" --port "$port" --tls "$tls" --seconds "$seconds" \
    >"$work/browser-caller.log" 2>&1 &
  caller=$!
  pids+=($caller)
  [ "$1" = capdrop ] && drop_cap_later "$work/browser-caller.connected"
  wait "$caller" || echo "chromium caller: $(tail -3 "$work/browser-caller.log" | tr '\n' ' ')" >&2
  timeout 30 tail --pid="$callee" -f /dev/null || kill "$callee" 2>/dev/null || true
  stop_capture
}

capture_pids=()
results="$work/results.jsonl"
for condition in "${conditions[@]}"; do
  read -r cap options <<<"$(condition_args "$condition")"
  drop=()
  [ "$condition" = capdrop ] && drop=(--drop-at $((seconds / 2)))
  for stack in tarvelo chromium; do
    # shellcheck disable=SC2086 # the options are wirefilter's words
    link_impair $options
    echo "== $condition ($options): $stack" >&2
    "run_$stack" "$condition"
    if [ -n "${TARVELO_BENCH_LOGS:-}" ]; then
      mkdir -p "$TARVELO_BENCH_LOGS"
      for role in caller callee; do
        out=$([ "$stack" = tarvelo ] && echo "$work/tarvelo-$role.out" || echo "$work/browser-$role.log")
        [ ! -f "$out" ] || cp "$out" "$TARVELO_BENCH_LOGS/$condition-$stack-$role.out"
      done
      for end in a b; do
        [ ! -f "$work/$stack-$end.pcap" ] || cp "$work/$stack-$end.pcap" "$TARVELO_BENCH_LOGS/$condition-$stack-$end.pcap"
      done
    fi
    node "$here/report.mjs" row --condition "$condition" --stack "$stack" --work "$work" --cap "$cap" "${drop[@]}" \
      | tee -a "$results" >&2 || echo "no figures for $condition/$stack" >&2
  done
done
node "$here/report.mjs" table "$results"
