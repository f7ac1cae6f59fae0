#!/usr/bin/env bash
# Audio both ways in every call, on the devices a desktop has: tarvelo-cli profiles with a
# microphone and a loudspeaker each on the test's PulseAudio server (no test media: the
# microphone is captured as the application captures it), through a real development server.
# Ten calls one way, then ten the other way, each from a fresh caller process to one running
# answerer; every call must carry RTP both ways, each side receiving at least half of what the
# other sent, and the callee's loudspeaker must play what the caller's microphone hears.
set -euo pipefail
server=$1 cli=$2
calls=${TARVELO_AUDIO_CALLS:-10}
unset TARVELO_MEDIA
source "$(dirname "$0")/lib.sh"
start_server
for p in alice bob; do make_profile $p; use_devices $p $([ $p = alice ] && echo 440 || echo 660); done
introduce alice bob; introduce bob alice

# N: number, the RTP line of one call: "sent received".
rtp_of() { # file [nth line]
  grep 'RTP: отправлено' "$1" | sed -n "${2:-1}p" | sed 's/.*отправлено \([0-9]*\) пакетов, получено \([0-9]*\).*/\1 \2/'
}

failures=0
round() { # caller callee
  local caller=$1 callee=$2
  on_devices "$callee" "$cli" --profile "$callee" answer >"$work/$callee-answers.out" 2>&1 &
  local answerer=$!
  pids+=($answerer)
  wait_for "$work/$callee-answers.out" "Ждём звонков"
  for i in $(seq 1 "$calls"); do
    local out="$work/$caller-$i.out"
    on_devices "$caller" "$cli" --profile "$caller" call "$callee" --seconds 3 >"$out" 2>&1 &
    local call=$!
    pids+=($call)
    if [ "$i" = 1 ]; then
      # What the caller's microphone hears comes out of the callee's loudspeaker.
      wait_for "$out" "Состояние: разговор" 30
      local level
      level=$(speaker_level "$callee" 1)
      [ "$level" -gt -60 ] || { echo "$callee's loudspeaker played nothing of the call (level $level dB)"; failures=$((failures + 1)); }
    fi
    wait "$call" || { echo "$caller's call $i did not end well:"; cat "$out"; failures=$((failures + 1)); continue; }
    wait_for "$work/$callee-answers.out" "RTP: отправлено" 10
    for _ in $(seq 1 100); do [ "$(grep -c 'RTP: отправлено' "$work/$callee-answers.out")" -ge "$i" ] && break; sleep 0.1; done
    read -r caller_sent caller_received <<<"$(rtp_of "$out")"
    read -r callee_sent callee_received <<<"$(rtp_of "$work/$callee-answers.out" "$i")"
    echo "$caller → $callee, call $i: $caller sent ${caller_sent:-?} received ${caller_received:-?}," \
         "$callee sent ${callee_sent:-?} received ${callee_received:-?}"
    if [ -z "${caller_sent:-}" ] || [ -z "${callee_sent:-}" ] || [ "$caller_sent" -eq 0 ] || [ "$callee_sent" -eq 0 ] \
       || [ $((caller_received * 2)) -lt "$callee_sent" ] || [ $((callee_received * 2)) -lt "$caller_sent" ]; then
      echo "  audio did not flow both ways"
      failures=$((failures + 1))
    fi
  done
  kill "$answerer" 2>/dev/null || true
  wait "$answerer" 2>/dev/null || true
}

round alice bob
round bob alice
[ "$failures" -eq 0 ] || { echo "$failures of $((2 * calls)) calls failed"; exit 1; }
echo "audio both ways in all $((2 * calls)) calls"
