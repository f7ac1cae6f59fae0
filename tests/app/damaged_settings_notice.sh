#!/usr/bin/env bash
# A damaged settings.json is told once, whichever program reads it first: `tarvelo-cli whoami`
# (which tells nothing) leaves the copy and the notice to the next reader, the window or
# another command; the reader after that says nothing.
set -euo pipefail
app=$1
cli=$2
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
notice="Файл данных был повреждён"

# Damaged settings in a fresh profile whose identity exists already.
damaged_profile() {
  "$cli" --profile "$1" whoami >/dev/null 2>&1
  local dir="$XDG_DATA_HOME/Tarvelo/profiles/$1"
  mkdir -p "$dir"
  printf '{"displayName":5}' >"$dir/settings.json"
  echo "$dir"
}

# Prints how often the command told of damaged data (its exit code must be 0).
notices() {
  local log="$work/cli.log"
  "$@" >"$log" 2>&1 || { cat "$log"; echo "failed: $*"; exit 1; }
  grep -c "$notice" "$log" || true
}

# whoami, then another command: the second tells, the third does not.
dir=$(damaged_profile first)
[ "$(notices "$cli" --profile first whoami)" = 0 ]
[ ! -e "$dir/settings.json.damaged" ] || { echo "whoami kept a copy it did not tell of"; exit 1; }
told=$(notices "$cli" --profile first contacts)
[ "$told" = 1 ] || { echo "contacts after whoami told $told times"; exit 1; }
[ -e "$dir/settings.json.damaged" ] || { echo "no copy kept"; exit 1; }
told=$(notices "$cli" --profile first contacts)
[ "$told" = 0 ] || { echo "told again: $told"; exit 1; }

# whoami, then the window (it keeps the copy as it tells, in its snack bar), then a command
# that must say nothing more.
dir=$(damaged_profile second)
[ "$(notices "$cli" --profile second whoami)" = 0 ]
TARVELO_FIRST_FRAME_REPORT=1 "$app" --profile second 2>"$work/app.log" &
pid=$!
for _ in $(seq 300); do
  grep -q "first home frame" "$work/app.log" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/app.log"; echo "the window ended before its home screen"; exit 1; }
  sleep 0.1
done
grep -q "first home frame" "$work/app.log" || { cat "$work/app.log"; echo "no home screen"; exit 1; }
[ -e "$dir/settings.json.damaged" ] || { echo "the window kept no copy"; exit 1; }
kill -TERM "$pid"
wait "$pid" || true
pid=""
told=$(notices "$cli" --profile second contacts)
[ "$told" = 0 ] || { echo "told after the window: $told"; exit 1; }
echo "told once after whoami, by a command and by the window"
