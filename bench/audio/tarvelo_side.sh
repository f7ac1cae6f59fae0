#!/usr/bin/env bash
# One Tarvelo end of an audio bench call (bench/audio/run.sh), run inside its namespace under
# tests/with-keyring, on the sound devices PULSE_SOURCE and PULSE_SINK name (no test media):
#   tarvelo_side.sh caller|callee WORK CLI PORT SECONDS
# Publishes its invite in WORK, adds the other end's, then calls (audio, SECONDS) or answers
# once; what the client prints goes to WORK/tarvelo-ROLE.out.
set -euo pipefail
role=$1 work=$2 cli=$3 port=$4 seconds=$5
other=$([ "$role" = caller ] && echo callee || echo caller)
unset TARVELO_MEDIA
dir="$XDG_DATA_HOME/Tarvelo/profiles/$role"
mkdir -p "$dir"
printf '{"displayName":"%s","serverOrigin":"localhost:%s","contactsAllowed":false}' "$role" "$port" >"$dir/settings.json"
"$cli" --profile "$role" invite >"$work/tarvelo-$role.invite.tmp"
mv "$work/tarvelo-$role.invite.tmp" "$work/tarvelo-$role.invite"
for _ in $(seq 1 300); do [ -s "$work/tarvelo-$other.invite" ] && break; sleep 0.1; done
"$cli" --profile "$role" add "$(cat "$work/tarvelo-$other.invite")" --name peer >/dev/null
if [ "$role" = callee ]; then
  exec "$cli" --profile callee answer --count 1 >"$work/tarvelo-callee.out" 2>&1
fi
for _ in $(seq 1 300); do grep -q "Ждём звонков" "$work/tarvelo-callee.out" 2>/dev/null && break; sleep 0.1; done
exec "$cli" --profile caller call peer --seconds "$seconds" >"$work/tarvelo-caller.out" 2>&1
