#!/usr/bin/env bash
# The command lines of both programs: --help entirely in Russian (every line that is not blank
# has Cyrillic text), --version, a bad option refused with code 2; and the window's start with
# no display: a link is handed to the profile's running window through its socket (code 0),
# and with no window running the start says why and ends with code 1.
set -euo pipefail
app=$1 cli=$2
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT
link='tarvelo://add?s=AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE&b=AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI&n=bob&v=1'
nodisplay=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)

for program in "$app" "$cli"; do
  "${nodisplay[@]}" "$program" --help >"$work/help" 2>&1 || { echo "$program --help failed"; cat "$work/help"; exit 1; }
  grep -q '^Использование: ' "$work/help" || { cat "$work/help"; exit 1; }
  if grep -v '^\s*$' "$work/help" | LC_ALL=C.UTF-8 grep -vP '\p{Cyrillic}' >"$work/english"; then
    echo "$program --help has lines without Russian:"; cat "$work/english"; exit 1
  fi
  "${nodisplay[@]}" "$program" --version | grep -q '^Tarvelo [0-9]' || { echo "$program --version"; exit 1; }
  code=0
  "${nodisplay[@]}" "$program" --no-such-option >"$work/bad" 2>&1 || code=$?
  [ "$code" -eq 2 ] && grep -q 'Неизвестный параметр: --no-such-option' "$work/bad" || {
    echo "$program --no-such-option: exit $code"; cat "$work/bad"; exit 1; }
done

# No display and no window of this profile: refused with the reason.
code=0
"${nodisplay[@]}" "$app" --profile handover "$link" >"$work/refused" 2>&1 || code=$?
[ "$code" -eq 1 ] && grep -q '^Нет дисплея' "$work/refused" || { echo "exit $code"; cat "$work/refused"; exit 1; }

# The profile's window runs (on the offscreen platform); a start with no display hands it the link.
QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software TARVELO_FIRST_FRAME_REPORT=1 \
  "$app" --profile handover 2>"$work/window.log" &
window=$!
pids+=($window)
for _ in $(seq 300); do
  grep -q "first home frame" "$work/window.log" && break
  kill -0 "$window" 2>/dev/null || { cat "$work/window.log"; echo "the window ended"; exit 1; }
  sleep 0.1
done
grep -q "first home frame" "$work/window.log" || { cat "$work/window.log"; echo "no home screen"; exit 1; }
"${nodisplay[@]}" "$app" --profile handover "$link" >"$work/handed" 2>&1 || { cat "$work/handed"; exit 1; }
kill -0 "$window" || { echo "the window ended on the hand-over"; exit 1; }
echo "command lines in Russian; the link handed over without a display"
