#!/usr/bin/env bash
# Call set-up through the real server: from the caller's "dialing" to its "connected", as
# tarvelo-cli reports them (test media, local development server), median over N calls, each
# from a fresh tarvelo-cli and then from one running caller; then, in the same run, two bare
# webrtcbin peers connected directly, for the ratio, and two Chromium pages through the same
# server (browser_setup.mjs), audio and video.
#   tests/call/private-network tests/with-keyring bench/calls/setup_through_server.sh BUILD_DIR [N]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd) runs=${2:-7}
server=$build/server/tarvelo-server cli=$build/cli/tarvelo-cli
export TARVELO_MEDIA=test
source "$(dirname "$0")/../../tests/e2e/lib.sh"
start_server
for p in caller callee; do make_profile $p; done
introduce caller callee; introduce callee caller
"$cli" --profile callee answer >"$work/callee.out" 2>&1 &
pids+=($!)
wait_for "$work/callee.out" "Ждём звонков"
times=()
for i in $(seq 1 "$runs"); do
  start=""
  while IFS= read -r line; do
    now=$(date +%s%N)
    case "$line" in
      *"Состояние: вызов"*) start=$now ;;
      *"Состояние: разговор"*) times+=($(( (now - start) / 1000000 ))) ;;
    esac
  done < <("$cli" --profile caller call callee --seconds 1 2>&1)
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(printf '%s\n' "$sorted" | sed -n "$(( (${#times[@]} + 1) / 2 ))p")
echo "placeCall to connected through the server: median ${median} ms over ${#times[@]} calls (${times[*]})"
# The same calls placed one after the other by one running caller, as the application places
# them: its media stack is loaded and ready (a fresh tarvelo-cli races its start-up against
# the first offer). The first call of the process is left out.
warm=()
first=1
start=""
while IFS= read -r line; do
  now=$(date +%s%N)
  case "$line" in
    *"Состояние: вызов"*) start=$now ;;
    *"Состояние: разговор"*) [ $first -eq 1 ] && first=0 || warm+=($(( (now - start) / 1000000 ))) ;;
  esac
done < <("$cli" --profile caller call callee --seconds 1 --count $((runs + 1)) 2>&1)
warm_median=$(printf '%s\n' "${warm[@]}" | sort -n | sed -n "$(( (${#warm[@]} + 1) / 2 ))p")
echo "placeCall to connected through the server, caller running: median ${warm_median} ms over ${#warm[@]} calls (${warm[*]})"
"$build/bench/calls/bench_calls" --benchmark_filter=BareWebrtcbin 2>/dev/null | grep -E "median"
"$(dirname "$0")/../../tests/e2e/browser/setup" >/dev/null
for kind in "" --video; do
  node "$(dirname "$0")/browser_setup.mjs" --port "$port" --tls "$work/server/dev-tls" --runs "$runs" $kind
done
