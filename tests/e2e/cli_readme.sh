#!/usr/bin/env bash
# The README's terminal-client commands, run as they are written there, against a development
# server of this test, with test media. Fresh profiles: nothing but the server's address is set
# beforehand (no display names), as on a new machine. "scripts/dev tarvelo-cli" is the built
# tarvelo-cli; a line marked for a terminal of its own (answer, echo) runs in the background
# until it waits for calls, and the call runs until it is connected with a safety code, then
# is ended (a script's background command ignores Ctrl-C, so by SIGTERM). Every other line
# must succeed.
set -euo pipefail
server=$1 cli=$2 readme=$3
export TARVELO_MEDIA=test
source "$(dirname "$0")/lib.sh"

# The first indented block after the "## The terminal client" heading.
block=$(awk '/^## The terminal client/ {on=1; next} on && /^## / {exit}
             on && /^    [^ ]/ {inblock=1; sub(/^    /, ""); print; next}
             on && inblock {exit}' "$readme")
[ -n "$block" ] || { echo "no command block under '## The terminal client' in $readme"; exit 1; }
echo "README block:"; echo "$block" | sed 's/^/    /'

start_server
for p in alice bob; do
  mkdir -p "$(profile_dir $p)"
  printf '{"serverOrigin":"localhost:%s"}' "$port" >"$(profile_dir $p)/settings.json"
done

declare -A running=() # profile -> pid of its long-running command
stop() { # profile
  local pid=${running[$1]:-}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "running[$1]"
}
n=0
while IFS= read -r line; do
  n=$((n + 1))
  command=${line%%#*}
  command=${command//scripts\/dev tarvelo-cli/\"\$cli\"}
  profile=$(grep -o -- '--profile [a-z]*' <<<"$command" | head -1 | cut -d' ' -f2)
  out="$work/line$n.out"
  case "$command" in
    *" answer"* | *" echo"*)
      stop "$profile" # one client per profile: the echo bot takes over from the answering one
      eval "exec $command" >"$out" 2>&1 &
      running[$profile]=$!
      pids+=($!)
      wait_for "$out" "Ждём звонков" 30 ;;
    *" call "*)
      eval "exec $command" >"$out" 2>&1 &
      caller=$!
      pids+=($caller)
      wait_for "$out" "Состояние: разговор" 30
      wait_for "$out" "Код безопасности: " 10
      kill "$caller" 2>/dev/null || true
      wait "$caller" 2>/dev/null || true ;;
    *)
      eval "$command" >"$out" 2>&1 || { echo "line $n failed: $line"; cat "$out"; exit 1; } ;;
  esac
  echo "ran line $n: $line"
done <<<"$block"
[ "$n" -ge 4 ] || { echo "the block has $n lines, fewer than the README's steps"; exit 1; }

# The echo bot the block left running answers a call and sends back what it hears.
"$cli" --profile alice call bob --seconds 2 >"$work/echo-call.out" 2>&1 || { cat "$work/echo-call.out"; exit 1; }
grep -q "RTP: отправлено" "$work/echo-call.out" || { cat "$work/echo-call.out"; exit 1; }
echo "the README's terminal-client block runs as written"
