#!/usr/bin/env bash
# Mouth-to-ear delay of a voice call, Tarvelo beside Chromium, in one run (by hand, as root):
#
#   bench/audio/run.sh BUILD_DIR [SECONDS] [CONDITION...]
#
# Each end sits in a network namespace of its own, joined by the impaired link of
# bench/network/link.sh; the signaling server runs on this machine's loopback and reaches both
# through Unix socket relays. All four sound devices live on one PulseAudio server of the run's
# own (tests/call/with-pulse): the caller's microphone and loudspeaker, the callee's. Chirps
# (signal.mjs) are played into the caller's microphone; the microphone (the mouth, as the
# caller's client hears it) and the callee's loudspeaker (the ear, its monitor) are recorded
# side by side in one two-channel file, and the delay of each chirp is read from it. Per condition, a Tarvelo call (tarvelo-cli, no test
# media: the application's own capture and playout) and then a Chromium call (two headless
# pages on the same kind of devices), each SECONDS of chirps (default 20) after a few seconds
# for both ends to settle. Conditions (default: both): clean, delay (80±10 ms each way).
# TARVELO_BENCH_CALLS=N (default 3) calls per stack and condition, taken in turns (a call's
# delay is settled when it connects and differs from call to call, Chromium's more than ours):
# the table gives the median of the calls' medians and each call's.
# With TARVELO_BENCH_LOGS=DIR, recordings and what each end printed are kept there;
# TARVELO_BENCH_STACKS="tarvelo" (or "chromium") runs one of the two.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${TARVELO_TEST_PULSE:-}" ]; then
  exec "$here/../../tests/call/with-pulse" "$0" "$@"
fi
build=$(cd "${1:?usage: run.sh BUILD_DIR [SECONDS] [CONDITION...]}" && pwd)
seconds=${2:-20}
shift $(( $# >= 2 ? 2 : 1 ))
conditions=("$@")
[ ${#conditions[@]} -gt 0 ] || conditions=(clean delay)
[ "$(id -u)" -eq 0 ] || { echo "run.sh needs root (network namespaces)"; exit 1; }
for tool in vde_switch wirefilter node chromium ip gst-launch-1.0 pactl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps"; exit 1; }
done
"$here/../../tests/e2e/browser/setup" >/dev/null
settleSeconds=10
calls=${TARVELO_BENCH_CALLS:-3}

work=$(mktemp -d)
pids=()
source "$here/../network/link.sh"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  link_teardown
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

link_serve "$build" "$work"

# The caller's devices (a-…) and the callee's (b-…); nothing plays into the microphones but
# the chirps.
for end in a b; do "$here/../../tests/call/pulse-devices" "$end-speaker" "$end-mic" 0 "$end"; done
node "$here/signal.mjs" make "$work/chirps.wav" "$seconds"

wait_for_file() { # file seconds
  for _ in $(seq 1 $(( $2 * 10 ))); do [ -e "$1" ] && return 0; sleep 0.1; done
  return 1
}

# Once the call is up and settled (Chromium's delay comes down to its own over the first
# seconds): the chirps into the caller's microphone, the mouth and the ear recorded meanwhile
# into WORK/CONDITION-STACK-CALL.wav.
measure() { # stack condition call
  local name="$2-$1-$3"
  local recording="$work/$name.wav" recorder
  sleep "$settleSeconds"
  gst-launch-1.0 -e audiointerleave name=both ! audioconvert ! audio/x-raw,format=S16LE,rate=48000,channels=2 \
      ! wavenc ! filesink location="$recording" \
    pulsesrc device=a-mic latency-time=10000 buffer-time=100000 provide-clock=false \
      ! audio/x-raw,rate=48000,channels=1 ! queue ! both.sink_0 \
    pulsesrc device=b-speaker.monitor latency-time=10000 buffer-time=100000 provide-clock=false \
      ! audio/x-raw,rate=48000,channels=1 ! queue ! both.sink_1 >"$work/recorder.log" 2>&1 &
  recorder=$!
  pids+=($recorder)
  sleep 1
  # Who records from and plays to which device, for the logs.
  pactl list short source-outputs >"$work/$name.streams" 2>&1
  pactl list short sink-inputs >>"$work/$name.streams" 2>&1
  { pactl list short sources; pactl list short sinks; } >>"$work/$name.streams" 2>&1
  gst-launch-1.0 -q filesrc location="$work/chirps.wav" ! wavparse ! audioconvert ! audioresample \
    ! pulsesink device=a-mic-feed >/dev/null 2>&1
  sleep 1
  kill -INT "$recorder" 2>/dev/null || true
  wait "$recorder" 2>/dev/null || true
  node "$here/signal.mjs" measure "$recording" >"$work/$name.json" || echo '{}' >"$work/$name.json"
}

run_tarvelo() { # condition call
  rm -f "$work"/tarvelo-*
  local callee caller talk=$(( seconds + settleSeconds + 6 ))
  ip netns exec "$ns_b" env PULSE_SOURCE=b-mic PULSE_SINK=b-speaker "$here/../../tests/with-keyring" \
    "$here/tarvelo_side.sh" callee "$work" "$build/cli/tarvelo-cli" "$port" "$talk" &
  callee=$!
  pids+=($callee)
  ip netns exec "$ns_a" env PULSE_SOURCE=a-mic PULSE_SINK=a-speaker "$here/../../tests/with-keyring" \
    "$here/tarvelo_side.sh" caller "$work" "$build/cli/tarvelo-cli" "$port" "$talk" &
  caller=$!
  pids+=($caller)
  for _ in $(seq 1 600); do grep -q "Состояние: разговор" "$work/tarvelo-caller.out" 2>/dev/null && break; sleep 0.1; done
  measure tarvelo "$1" "$2"
  wait "$caller" || echo "tarvelo caller: $(tail -3 "$work/tarvelo-caller.out" 2>/dev/null | tr '\n' ' ')" >&2
  timeout 20 tail --pid="$callee" -f /dev/null || kill "$callee" 2>/dev/null || true
  # What the callee's loudspeaker had to conceal (lost or late voice), for the table.
  grep 'аудио:' "$work/tarvelo-callee.out" 2>/dev/null | tail -1 >"$work/$1-tarvelo-$2.audio" || true
}

run_chromium() { # condition call
  rm -f "$work"/browser-* "$work/stop"
  local callee caller
  ip netns exec "$ns_b" env PULSE_SOURCE=b-mic PULSE_SINK=b-speaker \
    node "$here/browser_side.mjs" callee --work "$work" --port "$port" --tls "$tls" >"$work/browser-callee.log" 2>&1 &
  callee=$!
  pids+=($callee)
  ip netns exec "$ns_a" env PULSE_SOURCE=a-mic PULSE_SINK=a-speaker \
    node "$here/browser_side.mjs" caller --work "$work" --port "$port" --tls "$tls" >"$work/browser-caller.log" 2>&1 &
  caller=$!
  pids+=($caller)
  if wait_for_file "$work/browser-caller.connected" 60; then
    measure chromium "$1" "$2"
  else
    echo "chromium: no call" >&2
    echo '{}' >"$work/$1-chromium-$2.json"
  fi
  touch "$work/stop"
  wait "$caller" || echo "chromium caller: $(tail -3 "$work/browser-caller.log" | tr '\n' ' ')" >&2
  timeout 30 tail --pid="$callee" -f /dev/null || kill "$callee" 2>/dev/null || true
}

condition_options() {
  case "$1" in
    clean) echo "" ;;
    delay) echo "-d 80+10" ;;
    *) echo "unknown condition $1" >&2; return 1 ;;
  esac
}

for condition in "${conditions[@]}"; do
  options=$(condition_options "$condition")
  for call in $(seq 1 "$calls"); do
    for stack in ${TARVELO_BENCH_STACKS:-tarvelo chromium}; do
      # shellcheck disable=SC2086 # the options are wirefilter's words
      link_impair $options
      echo "== $condition ${options:+($options) }: $stack, call $call of $calls" >&2
      "run_$stack" "$condition" "$call"
      if [ -n "${TARVELO_BENCH_LOGS:-}" ]; then
        mkdir -p "$TARVELO_BENCH_LOGS"
        cp "$work/$condition-$stack-$call".{wav,json,streams} "$TARVELO_BENCH_LOGS/" 2>/dev/null || true
        for out in "$work"/tarvelo-*.out "$work"/browser-*.log "$work"/browser-*.json; do
          [ ! -f "$out" ] || cp "$out" "$TARVELO_BENCH_LOGS/$condition-$call-$(basename "$out")"
        done
      fi
    done
  done
done

node "$here/report.mjs" "$work" "$calls" "${conditions[@]}"
