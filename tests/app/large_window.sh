#!/usr/bin/env bash
# A remembered window larger than the screen (32767×32767, 100000×100000) opens at a size that
# fits, on a real X server (Xvfb, 1024×768, started here) with both renderers: the window is
# still there well after its first frames, its picture fits the screen, and it ends normally.
set -euo pipefail
app=$1
work=$(mktemp -d)
xvfb=""
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -1 "$work/display")" QT_QPA_PLATFORM=xcb

# "WIDTH HEIGHT" of a PNG file (its header's two big-endian numbers).
png_size() {
  local b
  read -r -a b < <(od -An -tu1 -j16 -N8 "$1")
  echo $(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3])) $(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))
}

for size in 32767 100000; do
  for renderer in ${TARVELO_TEST_RENDERERS:-gl software}; do
    name="large$size$renderer"
    dir="$XDG_DATA_HOME/Tarvelo/profiles/$name"
    mkdir -p "$dir"
    printf '{"width":%s,"height":%s}' "$size" "$size" >"$dir/window.json"
    picture="$work/$name.png"
    log="$work/$name.log"
    if [ "$renderer" = software ]; then export QT_QUICK_BACKEND=software; else unset QT_QUICK_BACKEND; fi
    # The picture is taken a second after the home screen's first frame, well past the moment
    # a window too large for the X server failed.
    TARVELO_FIRST_FRAME_REPORT=1 TARVELO_GRAB="$picture" TARVELO_GRAB_AFTER_MS=1000 \
      "$app" --profile "$name" 2>"$log" &
    pid=$!
    for _ in $(seq 300); do
      [ -s "$picture" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    sleep 0.5
    if ! kill -0 "$pid" 2>/dev/null; then
      status=0; wait "$pid" || status=$?
      cat "$log"; echo "${size}×$size ($renderer): ended with exit code $status"; exit 1
    fi
    [ -s "$picture" ] || { cat "$log"; echo "${size}×$size ($renderer): no picture of the window"; exit 1; }
    read -r width height < <(png_size "$picture")
    if [ "$width" -gt 1024 ] || [ "$height" -gt 768 ] || [ "$width" -lt 360 ] || [ "$height" -lt 520 ]; then
      echo "${size}×$size ($renderer): the window is ${width}×$height on a 1024×768 screen"; exit 1
    fi
    kill -TERM "$pid"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && { echo "${size}×$size ($renderer): still running 10 s after SIGTERM"; exit 1; }
    status=0; wait "$pid" || status=$?
    pid=""
    [ "$status" -eq 0 ] || { cat "$log"; echo "${size}×$size ($renderer): exit code $status on SIGTERM"; exit 1; }
    echo "${size}×$size ($renderer): opened at ${width}×$height"
  done
done
