#!/usr/bin/env bash
# A call that ends before it is answered, between tarvelo-cli profiles through a real development
# server: the caller's Ctrl+C stops the callee's ringing, a decline ends the caller's call, a
# caller's ring time-out (shortened to 4 s with --ring-timeout) ends both, and a call answered on
# one device of an identity stops the ringing on its other device. Each side's end and log
# record are checked, and how long the far end took to see it is printed.
set -euo pipefail
server=$1 cli=$2
export TARVELO_MEDIA=test
source "$(dirname "$0")/lib.sh"
# On a failure, what every client printed.
trap 'for f in "$work"/*.out; do echo "== $(basename "$f")"; cat "$f"; done' ERR
start_server
for p in alice bob; do make_profile $p; done
introduce alice bob; introduce bob alice

# The moment a line shows in a file (seconds since the epoch); polls every 50 ms.
seen_at() { # file pattern [seconds]
  for _ in $(seq 1 $((${3:-20} * 20))); do
    grep -q -- "$2" "$1" 2>/dev/null && { date +%s.%N; return 0; }
    sleep 0.05
  done
  echo "timed out waiting for '$2' in $1:" >&2; cat "$1" >&2; return 1
}
# Prints the time between two moments and fails when it is not below the limit.
within() { # from to limit what
  awk -v a="$1" -v b="$2" -v limit="$3" -v what="$4" \
    'BEGIN { d = b - a; printf "%s: %.2f s\n", what, d; exit !(d < limit) }'
}
logged() { # profile outcome
  grep -q "\"outcome\":\"$2\"" "$(profile_dir "$1")/call_log.json" || {
    echo "$1 logged no $2 call:"; cat "$(profile_dir "$1")/call_log.json"; exit 1; }
}
start_callee() { # output file, then the arguments of answer
  local file=$1; shift
  "$cli" --profile bob answer "$@" >"$file" 2>&1 &
  callee=$!
  pids+=($callee)
  wait_for "$file" "Ждём звонков"
}
stop_callee() { kill "$callee" 2>/dev/null || true; wait "$callee" 2>/dev/null || true; }

# 1. The caller gives up (Ctrl+C) while the callee lets it ring.
start_callee "$work/bob1.out" --ring 60
"$cli" --profile alice call bob >"$work/alice1.out" 2>&1 &
caller=$!
pids+=($caller)
seen_at "$work/bob1.out" "Состояние: звонит" 30 >/dev/null
seen_at "$work/alice1.out" "Состояние: звонит" 10 >/dev/null
sleep 1
cancelled=$(date +%s.%N)
kill -INT "$caller"
stopped=$(seen_at "$work/bob1.out" "Состояние: завершён (hangUp)" 10)
within "$cancelled" "$stopped" 2 "cancel reached the callee"
wait "$caller" || true
grep -q "Итог: отменён" "$work/alice1.out" || { cat "$work/alice1.out"; exit 1; }
logged alice cancelled
logged bob missed

# 2. The caller's ring time-out: both ends stop, the callee is told.
"$cli" --profile alice call bob --ring-timeout 4 >"$work/alice2.out" 2>&1 &
caller=$!
pids+=($caller)
ringing=$(seen_at "$work/alice2.out" "Состояние: звонит" 30)
gave_up=$(seen_at "$work/alice2.out" "Состояние: завершён (noAnswer)" 15)
told=$(seen_at "$work/bob1.out" "Состояние: завершён (noAnswer)" 10)
within "$ringing" "$gave_up" 6 "the caller's ring time-out (4 s)"
within "$gave_up" "$told" 2 "no-answer reached the callee"
wait "$caller" || true
grep -q "Итог: не ответил" "$work/alice2.out" || { cat "$work/alice2.out"; exit 1; }
logged alice noAnswer
stop_callee

# 3. The callee declines: the caller's call ends at once.
start_callee "$work/bob3.out" --decline
"$cli" --profile alice call bob >"$work/alice3.out" 2>&1 &
caller=$!
pids+=($caller)
rang=$(seen_at "$work/bob3.out" "Состояние: звонит" 30)
declined=$(seen_at "$work/alice3.out" "Состояние: завершён (declined)" 10)
within "$rang" "$declined" 2 "decline reached the caller"
if wait "$caller"; then echo "a declined call reported success"; exit 1; fi
grep -q "Итог: отклонён" "$work/alice3.out" || { cat "$work/alice3.out"; exit 1; }
logged alice declined
logged bob declined
stop_callee

# 4. Two devices of Bob's identity ring; the one that answers stops the other.
make_profile bob2
"$cli" --profile bob2 transfer-receive --yes >"$work/receive.out" 2>&1 &
receiver=$!
pids+=($receiver)
wait_for "$work/receive.out" "tarvelo://transfer"
"$cli" --profile bob transfer-send "$(grep -o 'tarvelo://transfer[^ ]*' "$work/receive.out")" --yes >/dev/null
wait "$receiver"
[ "$(address bob2)" = "$(address bob)" ] || { echo "the second device did not take Bob's identity"; exit 1; }
introduce bob2 alice
"$cli" --profile bob2 answer --ring 60 >"$work/laptop.out" 2>&1 &
pids+=($!)
wait_for "$work/laptop.out" "Ждём звонков"
start_callee "$work/bob4.out" --ring 2 --count 1
"$cli" --profile alice call bob --seconds 2 >"$work/alice4.out" 2>&1 &
caller=$!
pids+=($caller)
seen_at "$work/laptop.out" "Состояние: звонит" 30 >/dev/null
answered=$(seen_at "$work/bob4.out" "Состояние: соединение" 10)
elsewhere=$(seen_at "$work/laptop.out" "Состояние: завершён (answeredElsewhere)" 10)
within "$answered" "$elsewhere" 2 "the answer on one device reached the other"
wait "$caller" || { cat "$work/alice4.out" "$work/bob4.out"; exit 1; }
grep -q "Итог: состоялся" "$work/alice4.out" || { cat "$work/alice4.out"; exit 1; }
records=$(grep -o '"callId"' "$(profile_dir bob2)/call_log.json" | wc -l)
[ "$records" -eq 1 ] || { echo "the other device logged $records records:"; cat "$(profile_dir bob2)/call_log.json"; exit 1; }
logged bob2 answered
echo "ring ends done"
