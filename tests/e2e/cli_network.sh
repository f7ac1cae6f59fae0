#!/usr/bin/env bash
# Calls whose network changes under them, in a private network namespace (tests/call/private-network):
# the media path cut and restored within the recovery window comes back through an ICE restart;
# a call forced through a real coturn relay with the server's time-limited credentials; a path cut
# for good ends the call as failed once the 30 s window has passed.
set -euo pipefail
server=$1 cli=$2
if [ "${TARVELO_PRIVATE_NETWORK:-}" != 1 ]; then echo "no private network namespace here: skipped"; exit 77; fi
export TARVELO_MEDIA=test
source "$(dirname "$0")/lib.sh"

secret=$(head -c 18 /dev/urandom | base64)
turnserver -n -v --listening-ip=10.231.0.1 --listening-port=3478 --relay-ip=10.231.0.1 \
  --min-port=50000 --max-port=50100 --use-auth-secret --static-auth-secret="$secret" \
  --realm=tarvelo.test --no-tls --no-dtls --no-cli --log-file=stdout >"$work/turn.log" 2>&1 &
pids+=($!)
printf '{"turn-secret":"%s","turn-urls":["turn:10.231.0.1:3478?transport=udp"],"stun-urls":["stun:10.231.0.1:3478"]}' \
  "$secret" >"$work/server.json"
start_server "$work/server.json"
for p in alice bob; do make_profile $p; done
introduce alice bob; introduce bob alice
cut_path() { ip addr del 10.231.0.1/24 dev tv0; }
restore_path() { ip addr add 10.231.0.1/24 dev tv0; }

# 1. Cut and restored: reconnecting, then talking again.
"$cli" --profile bob answer >"$work/bob.out" 2>&1 &
bob=$!
pids+=($bob)
wait_for "$work/bob.out" "Ждём звонков"
"$cli" --profile alice call bob --seconds 25 >"$work/alice.out" 2>&1 &
alice=$!
pids+=($alice)
wait_for "$work/alice.out" "Состояние: разговор" 30
cut_path
wait_for "$work/alice.out" "Состояние: переподключение" 20
sleep 2
restore_path
for _ in $(seq 1 200); do [ "$(grep -c 'Состояние: разговор' "$work/alice.out")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c 'Состояние: разговор' "$work/alice.out")" -ge 2 ] || { echo "no recovery"; cat "$work/alice.out" "$work/bob.out"; exit 1; }
wait "$alice"
grep -q "Состояние: завершён (hangUp)" "$work/alice.out"
received=$(grep -o 'получено [0-9]*' "$work/alice.out" | grep -o '[0-9]*')
[ "${received:-0}" -gt 100 ] || { echo "no media after recovery"; cat "$work/alice.out"; exit 1; }

# 2. Relay only: both ends through coturn.
kill "$bob"; wait "$bob" 2>/dev/null || true
"$cli" --profile bob answer --relay-only >"$work/bob2.out" 2>&1 &
bob=$!
pids+=($bob)
wait_for "$work/bob2.out" "Ждём звонков"
"$cli" --profile alice call bob --seconds 3 --relay-only >"$work/alice2.out" 2>&1
grep -q "Состояние: разговор" "$work/alice2.out" || { echo "relay call did not connect"; cat "$work/alice2.out" "$work/turn.log"; exit 1; }
received=$(grep -o 'получено [0-9]*' "$work/alice2.out" | grep -o '[0-9]*')
[ "${received:-0}" -gt 50 ] || { echo "no media through the relay"; cat "$work/alice2.out"; exit 1; }
grep -qi "allocate" "$work/turn.log" || { echo "coturn saw no allocation"; cat "$work/turn.log"; exit 1; }

# 3. Cut for good: failed after the recovery window, logged as answered.
kill "$bob"; wait "$bob" 2>/dev/null || true
"$cli" --profile bob answer >"$work/bob3.out" 2>&1 &
pids+=($!)
wait_for "$work/bob3.out" "Ждём звонков"
"$cli" --profile alice call bob >"$work/alice3.out" 2>&1 &
alice=$!
pids+=($alice)
wait_for "$work/alice3.out" "Состояние: разговор" 30
cut_path
wait_for "$work/alice3.out" "Состояние: завершён (failed)" 60
restore_path
answered=$(grep -o '"outcome":"answered"' "$(profile_dir alice)/call_log.json" | wc -l)
[ "$answered" -eq 3 ] || { echo "expected 3 answered calls in the log, found $answered"; cat "$work/alice3.out"; exit 1; }
echo "network cases done"
