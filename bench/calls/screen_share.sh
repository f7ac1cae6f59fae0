#!/usr/bin/env bash
# What a shared window costs: tarvelo-cli shows a 1280×720 window of text, still and then
# scrolling (tests/e2e/screen_pattern), to another tarvelo-cli through a development server on
# a virtual display of its own; the receiving side's bit rate (voice included: the test tone's
# Opus, about 40 kbit/s with its headers) and decoded frame rate between the 10th and the
# 20th second of each call. Chromium's getDisplayMedia on the same window runs after each call
# (screen_share_chromium.mjs; TARVELO_ONLY=1 leaves it out).
#
#   tests/with-keyring bench/calls/screen_share.sh SERVER CLI SCREEN_PATTERN
set -euo pipefail
server=$1 cli=$2 pattern=$3
export TARVELO_MEDIA=test
source "$(dirname "$0")/../../tests/e2e/lib.sh"

start_display 1920x1080x24
start_server
for p in alice bob; do make_profile $p; done
introduce alice bob; introduce bob alice

# The counters of the Nth statistics block: bytes received, frames decoded.
counters() { # file n
  local bytes frames
  bytes=$(grep -o '[0-9]* байт' "$1" | sed -n "$2p" | grep -o '^[0-9]*')
  frames=$(grep -o 'декодировано [0-9]*' "$1" | sed -n "$2p" | grep -o '[0-9]*$')
  echo "$bytes $frames"
}

# The pointer out of the window: the shared picture shows it, the window's own grab does not.
xdotool mousemove 1910 1070
for mode in page scroll; do
  "$pattern" 1280 720 "$mode" >"$work/pattern-$mode.out" 2>&1 &
  window=$!
  pids+=($window)
  wait_for "$work/pattern-$mode.out" "^XID 0x"
  xid=$(grep -o '0x[0-9a-f]*' "$work/pattern-$mode.out")
  # A window manager would mark the window as a normal top-level one; the bench's display has
  # none, and Chromium's picker lists only windows marked so.
  xprop -id "$xid" -f WM_STATE 32c -set WM_STATE 1
  "$cli" --profile bob answer --count 1 --stats-every 5 --save-frame "$work/far-$mode.ppm" >"$work/bob-$mode.out" 2>&1 &
  bob=$!
  pids+=($bob)
  wait_for "$work/bob-$mode.out" "Ждём звонков"
  "$cli" --profile alice call bob --video --screen "$xid" --seconds 22 >"$work/alice-$mode.out" 2>&1
  wait "$bob" || true
  read -r b10 f10 <<<"$(counters "$work/bob-$mode.out" 2)"
  read -r b20 f20 <<<"$(counters "$work/bob-$mode.out" 4)"
  echo "tarvelo $mode: $(( (b20 - b10) * 8 / 10 / 1000 )) kbit/s, $(( (f20 - f10) / 10 )) frames/s (1280x720 window)"
  if [ "$mode" = page ]; then
    # How sharp the still page arrives: the far end's last picture against the window itself.
    import -window "$xid" "$work/near-$mode.png"
    echo "tarvelo $mode: far end picture against the window: PSNR $(compare -metric PSNR "$work/near-$mode.png" "$work/far-$mode.ppm" null: 2>&1) dB"
  fi
  if [ -z "${TARVELO_ONLY:-}" ]; then
    chromium=$(node "$(dirname "$0")/screen_share_chromium.mjs" --title "screen pattern" --seconds 10 2>"$work/chromium-$mode.err" \
                 | grep '^{"chromium"' || true)
    if [ -n "$chromium" ]; then
      node -e 'const r = JSON.parse(process.argv[1]).chromium;
        console.log(`chromium ${process.argv[2]}: ${r.kbps} kbit/s, ${r.fps} frames/s (${r.width}x${r.height} ${r.encoder},` +
                    ` target ${r.targetKbps} kbit/s, limited by ${r.limitation})`)' \
        "$chromium" "$mode"
    else
      echo "chromium $mode: no capture ($(grep -m1 -o '[A-Za-z]*Error: .*' "$work/chromium-$mode.err" || echo 'see its log'))"
    fi
  fi
  kill "$window"
done
