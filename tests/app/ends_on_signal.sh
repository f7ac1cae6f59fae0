#!/usr/bin/env bash
# The window ends normally (exit code 0) on SIGTERM and on SIGINT once its home screen is up.
set -euo pipefail
app=$1
. "$(dirname "$0")/home_screen.sh"
for signal in TERM INT; do
  log=$(mktemp)
  start_to_home "signal$signal" "$log"
  kill "-$signal" "$pid"
  status=0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    echo "SIG$signal: still running after 10 s"
    exit 1
  fi
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { cat "$log"; echo "SIG$signal: exit code $status"; exit 1; }
  echo "SIG$signal: exit code 0"
  rm -f "$log"
done
