#!/usr/bin/env bash
# One Tarvelo end of a bench call, run inside its namespace under tests/with-keyring:
#   tarvelo_side.sh caller|callee WORK CLI PORT SECONDS
# Publishes its invite in WORK, adds the other end's, then calls (video, SECONDS) or answers once;
# what the client prints goes to WORK/tarvelo-ROLE.out, each line after its time (Unix seconds),
# its receive statistics once a second.
set -euo pipefail
role=$1 work=$2 cli=$3 port=$4 seconds=$5
other=$([ "$role" = caller ] && echo callee || echo caller)
export TARVELO_MEDIA=test
dir="$XDG_DATA_HOME/Tarvelo/profiles/$role"
mkdir -p "$dir"
printf '{"displayName":"%s","serverOrigin":"localhost:%s","contactsAllowed":false}' "$role" "$port" >"$dir/settings.json"
"$cli" --profile "$role" invite >"$work/tarvelo-$role.invite.tmp"
mv "$work/tarvelo-$role.invite.tmp" "$work/tarvelo-$role.invite"
for _ in $(seq 1 300); do [ -s "$work/tarvelo-$other.invite" ] && break; sleep 0.1; done
"$cli" --profile "$role" add "$(cat "$work/tarvelo-$other.invite")" --name peer >/dev/null
stamped() { while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done; }
if [ "$role" = callee ]; then
  "$cli" --profile callee answer --count 1 --stats-every 1 2>&1 | stamped >"$work/tarvelo-callee.out"
  exit "${PIPESTATUS[0]}"
fi
for _ in $(seq 1 300); do grep -q "Ждём звонков" "$work/tarvelo-callee.out" 2>/dev/null && break; sleep 0.1; done
"$cli" --profile caller call peer --video --seconds "$seconds" --stats-every 1 2>&1 | stamped >"$work/tarvelo-caller.out"
exit "${PIPESTATUS[0]}"
