#!/usr/bin/env bash
# Calls between tarvelo-cli profiles through a real development server, with test media:
# connected on both sides with the same safety code and RTP both ways, hang-up logged as
# answered on both sides, busy from a third profile, an unreachable callee, a stranger declined.
set -euo pipefail
server=$1 cli=$2
export TARVELO_MEDIA=test
source "$(dirname "$0")/lib.sh"
start_server
for p in alice bob carol dave; do make_profile $p; done
introduce alice bob; introduce bob alice
introduce carol bob; introduce bob carol
introduce alice dave
introduce dave bob   # Bob does not know Dave

"$cli" --profile bob answer >"$work/bob.out" 2>&1 &
pids+=($!)
wait_for "$work/bob.out" "Ждём звонков"

# Alice talks long enough for Carol's call to meet the running call even on a slow machine.
"$cli" --profile alice call bob --seconds 15 >"$work/alice.out" 2>&1 &
alice=$!
pids+=($alice)
wait_for "$work/alice.out" "Состояние: разговор" 30
wait_for "$work/bob.out" "Состояние: разговор" 30

# A third caller gets the busy reply while Bob talks to Alice. Had her call come after Alice's
# ended, Bob would answer it: --seconds ends it then, so the test fails instead of hanging.
code=0
"$cli" --profile carol call bob --seconds 1 >"$work/carol.out" 2>&1 || code=$?
[ "$code" -eq 6 ] || { echo "carol's call: exit $code, not 6 (not answered)"; cat "$work/carol.out"; exit 1; }
grep -q "Состояние: завершён (busy)" "$work/carol.out" || { cat "$work/carol.out"; exit 1; }
grep -q "Контакт занят другим звонком" "$work/carol.out" || { cat "$work/carol.out"; exit 1; }

wait "$alice"
grep -q "Состояние: завершён (hangUp)" "$work/alice.out" || { cat "$work/alice.out"; exit 1; }
wait_for "$work/bob.out" "Состояние: завершён (hangUp)"
code_a=$(grep -o 'Код безопасности: [0-9 ]*' "$work/alice.out")
code_b=$(grep -o 'Код безопасности: [0-9 ]*' "$work/bob.out" | head -1)
[ -n "$code_a" ] && [ "$code_a" = "$code_b" ] || { echo "safety codes differ: '$code_a' '$code_b'"; exit 1; }
sent=$(grep -o 'отправлено [0-9]*' "$work/alice.out" | grep -o '[0-9]*')
received=$(grep -o 'получено [0-9]*' "$work/alice.out" | grep -o '[0-9]*')
[ "$sent" -gt 50 ] && [ "$received" -gt 50 ] || {
  echo "RTP did not flow both ways: $sent / $received"; cat "$work/alice.out" "$work/bob.out"; exit 1; }
# The answering side prints the same counters once its call has ended.
wait_for "$work/bob.out" "RTP: отправлено"
bob_sent=$(grep -o 'отправлено [0-9]*' "$work/bob.out" | head -1 | grep -o '[0-9]*')
bob_received=$(grep -o 'получено [0-9]*' "$work/bob.out" | head -1 | grep -o '[0-9]*')
[ "$bob_sent" -gt 50 ] && [ "$bob_received" -gt 50 ] || {
  echo "answer printed no RTP both ways: $bob_sent / $bob_received"; cat "$work/bob.out"; exit 1; }
grep -q '"outcome":"answered"' "$(profile_dir alice)/call_log.json"
grep -q '"outcome":"answered"' "$(profile_dir bob)/call_log.json"

# A stranger is declined and the caller keeps ringing until it gives up.
"$cli" --profile dave call bob --seconds 1 >"$work/dave.out" 2>&1 &
dave=$!
pids+=($dave)
wait_for "$work/bob.out" "Состояние: завершён (declined)"
kill "$dave" 2>/dev/null || true

# The echo bot answers and sends back what it hears.
make_profile echo
introduce alice echo; introduce echo alice
"$cli" --profile echo echo --delay 500 >"$work/echo.out" 2>&1 &
pids+=($!)
wait_for "$work/echo.out" "Ждём звонков"
"$cli" --profile alice call echo --seconds 3 >"$work/alice3.out" 2>&1
received=$(grep -o 'получено [0-9]*' "$work/alice3.out" | grep -o '[0-9]*')
bytes=$(grep -o '[0-9]* байт' "$work/alice3.out" | grep -o '[0-9]*')
# Opus codes silence in a few bytes a packet and the test tone in far more: the tone came back.
[ "${received:-0}" -gt 50 ] && [ $((bytes / received)) -gt 30 ] || {
  echo "the echo bot did not send back the tone: $received packets, $bytes bytes"; cat "$work/alice3.out"; exit 1; }
wait_for "$work/echo.out" "RTP: отправлено"
echo_received=$(grep -o 'получено [0-9]*' "$work/echo.out" | grep -o '[0-9]*')
[ "${echo_received:-0}" -gt 50 ] || { echo "the echo bot printed no RTP received"; cat "$work/echo.out"; exit 1; }

# Nobody answers for an identity that is not connected.
code=0
"$cli" --profile alice call dave >"$work/alice2.out" 2>&1 || code=$?
[ "$code" -eq 5 ] || { echo "call to an offline profile: exit $code, not 5"; cat "$work/alice2.out"; exit 1; }
grep -q "Состояние: завершён (unreachable)" "$work/alice2.out" || { cat "$work/alice2.out"; exit 1; }
grep -q "Контакт не в сети" "$work/alice2.out" || { cat "$work/alice2.out"; exit 1; }
# A machine without a sound server or microphone (and so no test media): the call says so and
# ends with code 3 before anything rings. Skipped where a microphone is found all the same.
export PULSE_SERVER="unix:$work/no-sound-server"
if ! gst-device-monitor-1.0 Audio/Source 2>/dev/null | grep -q "Device found"; then
  rang=$(grep -c "Состояние: звонит" "$work/bob.out" || true)
  code=0
  env -u TARVELO_MEDIA "$cli" --profile alice call bob --seconds 1 </dev/null >"$work/nomic.out" 2>&1 || code=$?
  [ "$code" -eq 3 ] && grep -q "Микрофон не найден" "$work/nomic.out" || {
    echo "call without a microphone: exit $code"; cat "$work/nomic.out"; exit 1; }
  sleep 1
  [ "$(grep -c "Состояние: звонит" "$work/bob.out" || true)" = "$rang" ] || { echo "bob rang for it"; exit 1; }
fi
unset PULSE_SERVER
echo "calls done"
