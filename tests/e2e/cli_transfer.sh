#!/usr/bin/env bash
# An identity moved between profiles with tarvelo-cli through a real development server: by
# offer text and package, then by phone number, request, grant and code. After each transfer a
# fresh start of the receiving profile runs on the received identity.
set -euo pipefail
server=$1 cli=$2
source "$(dirname "$0")/lib.sh"
start_server
for p in old new newer; do make_profile $p; done
old=$(address old)
[ "$(address new)" != "$old" ]

# By offer text.
"$cli" --profile new transfer-receive --yes >"$work/receive.out" 2>&1 &
receiver=$!
pids+=($receiver)
wait_for "$work/receive.out" "tarvelo://transfer"
offer=$(grep -o 'tarvelo://transfer[^ ]*' "$work/receive.out")
"$cli" --profile old transfer-send "$offer" --yes
wait "$receiver"
[ "$(address new)" = "$old" ] || { echo "the new profile did not take the identity"; exit 1; }
grep -q '"displayName":"old"' "$(profile_dir new)/settings.json"

# Bind a number to the identity with the development code.
phone=+7913$((RANDOM % 9000 + 1000))$((RANDOM % 900 + 100))
mkfifo "$work/phone.in"
"$cli" --profile old phone "$phone" <"$work/phone.in" >"$work/phone.out" 2>&1 &
binder=$!
pids+=($binder)
exec 3>"$work/phone.in"
wait_for "$work/server.log" "development code for"
code=$(grep -o 'development code for [^ ]* is [0-9]*' "$work/server.log" | tail -1 | grep -o '[0-9]*$')
echo "$code" >&3
exec 3>&-
wait "$binder"

# By phone: the old profile grants, the newest profile asks and types the code.
"$cli" --profile old transfer-grant --yes >"$work/grant.out" 2>&1 &
granter=$!
pids+=($granter)
wait_for "$work/grant.out" "Ждём запрос"
mkfifo "$work/code.in"
"$cli" --profile newer transfer-request "$phone" --yes <"$work/code.in" >"$work/request.out" 2>&1 &
requester=$!
pids+=($requester)
exec 4>"$work/code.in"
wait_for "$work/grant.out" "Код для нового устройства"
granted=$(grep -o 'Код для нового устройства: [0-9 ]*' "$work/grant.out" | sed 's/.*: //')
wait_for "$work/request.out" "Код:" 30
echo "000000" >&4   # a wrong code first
wait_for "$work/request.out" "Код не подошёл" 30
echo "$granted" >&4
exec 4>&-
wait "$requester"
wait "$granter"
[ "$(address newer)" = "$old" ] || { echo "the newest profile did not take the identity"; cat "$work/request.out"; exit 1; }
echo "both transfers done"
