#!/usr/bin/env bash
# What befalls the sound devices during a call, as tarvelo-cli tells it: the caller's microphone
# stream dies (it is opened again), the callee's loudspeaker goes away (the sound server moves the
# call to its default). Each end prints the notice the application shows, and the voice goes on
# both ways after both.
set -euo pipefail
server=$1 cli=$2
unset TARVELO_MEDIA
source "$(dirname "$0")/lib.sh"
start_server
for p in alice bob; do make_profile $p; use_devices $p $([ $p = alice ] && echo 440 || echo 660); done
introduce alice bob; introduce bob alice

# One line of the sound server's own command language (its command socket, tests/call/with-pulse).
pulse_command() {
  node -e 'const s = require("net").createConnection(process.argv[1], () => s.end(process.argv[2] + "\n"));
           s.on("data", () => {}); s.on("error", (e) => { console.error(e.message); process.exit(1); });' \
    "$TARVELO_TEST_PULSE/cli" "$1"
}
# The index of the client stream (a source output, a sink input) on the named device.
stream_on() { # source-outputs|sink-inputs device
  local objects index
  objects=$([ "$1" = source-outputs ] && echo sources || echo sinks)
  index=$(pactl list short "$objects" | awk -v d="$2" '$2 == d { print $1 }')
  pactl list short "$1" | awk -v i="$index" '$2 == i && $3 != "-" { print $1 }' | head -1
}
rtp_of() { grep 'RTP: отправлено' "$1" | tail -1 | sed 's/.*отправлено \([0-9]*\) пакетов, получено \([0-9]*\).*/\1 \2/'; }

on_devices bob "$cli" --profile bob answer --count 1 >"$work/bob.out" 2>&1 &
answerer=$!
pids+=($answerer)
wait_for "$work/bob.out" "Ждём звонков"
on_devices alice "$cli" --profile alice call bob --seconds 14 >"$work/alice.out" 2>&1 &
caller=$!
pids+=($caller)
wait_for "$work/alice.out" "Состояние: разговор" 30
for _ in $(seq 1 100); do [ -n "$(stream_on sink-inputs bob-speaker)" ] && [ -n "$(stream_on source-outputs alice-mic)" ] && break; sleep 0.1; done
sleep 1

microphone=$(stream_on source-outputs alice-mic)
[ -n "$microphone" ] || { echo "alice's microphone has no stream"; exit 1; }
pulse_command "kill-source-output $microphone"
wait_for "$work/alice.out" "Микрофон перестал отвечать — открываем его заново" 10
# The loudspeaker goes: its null sink's module.
speaker_module=$(pactl list short modules | awk '/sink_name=bob-speaker/ { print $1 }')
pactl unload-module "$speaker_module"
wait_for "$work/bob.out" "Динамик отключился — дальше используется системный динамик" 10
[ -n "$(stream_on sink-inputs speaker)" ] || { echo "bob's call plays nowhere after its loudspeaker went away"; pactl list short sink-inputs; exit 1; }

# Counted from after both: each side hears the other from here to the end.
after=$(date +%s)
wait "$caller" || { echo "alice's call did not end well:"; cat "$work/alice.out"; exit 1; }
wait "$answerer" || true
wait_for "$work/bob.out" "RTP: отправлено" 10
[ $(( $(date +%s) - after )) -ge 3 ] || { echo "the call ended too soon after the devices changed"; exit 1; }
read -r alice_sent alice_received <<<"$(rtp_of "$work/alice.out")"
read -r bob_sent bob_received <<<"$(rtp_of "$work/bob.out")"
echo "alice sent $alice_sent received $alice_received, bob sent $bob_sent received $bob_received"
# 14 s of voice at 100 packets a second, less the moment the microphone was away.
[ "$alice_sent" -ge 500 ] && [ "$bob_received" -ge 500 ] && [ "$bob_sent" -ge 500 ] && [ "$alice_received" -ge 500 ] \
  || { echo "the voice did not go on both ways"; cat "$work/alice.out" "$work/bob.out"; exit 1; }
# Told once each, and nothing else befell them.
[ "$(grep -c 'Микрофон\|Динамик' "$work/alice.out")" -eq 1 ] && [ "$(grep -c 'Микрофон\|Динамик' "$work/bob.out")" -eq 1 ] \
  || { echo "other notices than these:"; cat "$work/alice.out" "$work/bob.out"; exit 1; }
