#!/usr/bin/env bash
# A Chromium page (or werift, another WebRTC stack, for the werift-* cases) against tarvelo-cli
# through a real development server, in a private network namespace (tests/call/private-network):
# one case of tests/e2e/browser/browser_call.mjs or werift_call.mjs.
set -euo pipefail
server=$1 cli=$2 case=$3
if [ "${TARVELO_PRIVATE_NETWORK:-}" != 1 ]; then echo "no private network namespace here: skipped"; exit 77; fi
source "$(dirname "$0")/lib.sh"
start_server
make_profile tarvelo
make_profile echo
case $case in
  werift-* | *-werift-*) driver=werift_call.mjs ;;
  *) driver=browser_call.mjs ;;
esac
node "$(dirname "$0")/browser/$driver" "$case" --port "$port" --cli "$cli" --tls "$work/server/dev-tls"
