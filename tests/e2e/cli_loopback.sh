#!/usr/bin/env bash
# A machine whose only network interface is loopback: "answer" and "call" say that a call has
# no interface to go over and end with code 4 before anything rings; with a private link added
# (as the README says) the same two profiles talk. Runs in a network namespace of its own with
# only "lo" up, and the keyring inside it (its D-Bus socket belongs to the namespace).
set -euo pipefail
server=$1 cli=$2
if [ -z "${TARVELO_LOOPBACK_ONLY:-}" ]; then
  unshare --net true 2>/dev/null || { echo "no network namespace can be made here"; exit 77; }
  exec unshare --net sh -c 'ip link set lo up && TARVELO_LOOPBACK_ONLY=1 exec "$@"' sh \
    "$(dirname "$0")/../with-keyring" "$0" "$@"
fi
export TARVELO_MEDIA=test
source "$(dirname "$0")/lib.sh"
start_server
for p in alice bob; do make_profile $p; done
introduce alice bob; introduce bob alice

# Table: command, what it prints.
while IFS='|' read -r profile command; do
  code=0
  # shellcheck disable=SC2086
  "$cli" --profile "$profile" $command >"$work/out" 2>&1 || code=$?
  [ "$code" -eq 4 ] || { echo "$profile $command: exit $code, not 4"; cat "$work/out"; exit 1; }
  grep -q "Нет сетевого интерфейса для звонка" "$work/out" || { cat "$work/out"; exit 1; }
done <<'CASES'
bob|answer --count 1
alice|call bob --seconds 1
CASES
grep -q '"outcome"' "$(profile_dir bob)/call_log.json" 2>/dev/null && { echo "bob's log has a call"; exit 1; }

# The README's way on such a machine: a veth link with a private address.
ip link add tv0 type veth peer name tv1
ip link set tv1 up && ip link set tv0 up && ip addr add 10.231.0.1/24 dev tv0
"$cli" --profile bob answer --count 1 >"$work/bob.out" 2>&1 &
pids+=($!)
wait_for "$work/bob.out" "Ждём звонков"
"$cli" --profile alice call bob --seconds 2 >"$work/alice.out" 2>&1 || { cat "$work/alice.out" "$work/bob.out"; exit 1; }
grep -q "Состояние: разговор" "$work/alice.out" || { cat "$work/alice.out"; exit 1; }
echo "loopback-only machine: told, then called over the private link"
