#!/usr/bin/env bash
# Screen sharing between tarvelo-cli profiles on a virtual X display: a window of colour bars
# drawn by the test is shown in a video call and the far end's decoded picture has its bars;
# camera → screen → camera keeps the call up, each picture arriving in turn; a voice call
# gains the picture through a new offer; a window that does not exist is refused, and one
# closed while it is shown gives the camera back, the call going on in both cases.
set -euo pipefail
server=$1 cli=$2 pattern=$3
export TARVELO_MEDIA=test
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/screen_bars.sh"

# A display of the test's own, and the window on it.
start_display 1280x800x24
"$pattern" 640 360 >"$work/pattern.out" 2>&1 &
window=$!
pids+=($window)
wait_for "$work/pattern.out" "^XID 0x"
xid=$(grep -o '0x[0-9a-f]*' "$work/pattern.out")

start_server
for p in alice bob; do make_profile $p; done
introduce alice bob; introduce bob alice


"$cli" --profile bob answer --save-frame "$work/frame.ppm" >"$work/bob.out" 2>&1 &
pids+=($!)
wait_for "$work/bob.out" "Ждём звонков"

# 1. The window from the start of a video call: the far end decodes its bars at the window's
# own size.
"$cli" --profile alice call bob --video --screen "$xid" --seconds 8 >"$work/alice.out" 2>&1 &
alice=$!
pids+=($alice)
wait_for "$work/alice.out" "Экран: показывается" 30
wait_until 15 shows_bars "$work/frame.ppm" 640 360 || {
  echo "bob never decoded the bars: $(frame_size) $(pixel "$work/frame.ppm" 20 180)"; cat "$work/alice.out" "$work/bob.out"; exit 1; }
wait "$alice"
grep -q "Состояние: завершён (hangUp)" "$work/alice.out" || { cat "$work/alice.out"; exit 1; }
wait_for "$work/bob.out" "Состояние: завершён (hangUp)"

# 2. Camera → screen → camera in one call, 5 s each: the test camera's picture (whatever size
# the rate control gives it), the bars at the window's size, the camera again; the call is
# never reconnecting on either side.
rm -f "$work/frame.ppm"
"$cli" --profile alice call bob --video --screen "$xid" --screen-switch 5 --seconds 18 >"$work/alice2.out" 2>&1 &
alice=$!
pids+=($alice)
wait_until 30 shows_camera || { echo "no camera picture first"; cat "$work/alice2.out"; exit 1; }
! grep -q "Экран: показывается" "$work/alice2.out" || { echo "the camera phase was missed"; cat "$work/alice2.out"; exit 1; }
wait_until 20 shows_window || {
  echo "the screen did not replace the camera: $(frame_size)"; cat "$work/alice2.out" "$work/bob.out"; exit 1; }
grep -q "Экран: показывается" "$work/alice2.out" || { cat "$work/alice2.out"; exit 1; }
wait_for "$work/alice2.out" "Экран: показ остановлен" 20
wait_until 10 shows_camera || { echo "the camera did not come back: $(frame_size)"; cat "$work/alice2.out"; exit 1; }
wait "$alice"
grep -q "Состояние: завершён (hangUp)" "$work/alice2.out" || { cat "$work/alice2.out"; exit 1; }
wait_for "$work/bob.out" "RTP: отправлено"
! grep -q "переподключение" "$work/alice2.out" "$work/bob.out" || { echo "the switch broke the call"; cat "$work/alice2.out" "$work/bob.out"; exit 1; }
frames=$(grep -o 'декодировано [0-9]*' "$work/alice2.out" | grep -o '[0-9]*')
[ "${frames:-0}" -gt 100 ] || { echo "alice decoded $frames of bob's frames"; cat "$work/alice2.out"; exit 1; }

# 3. A voice call that starts showing the window gains a video line through a new offer: the
# far end decodes the bars, and both sides stay in the call until the hang-up.
rm -f "$work/frame.ppm"
"$cli" --profile alice call bob --screen "$xid" --seconds 12 >"$work/alice4.out" 2>&1 &
alice=$!
pids+=($alice)
wait_for "$work/alice4.out" "Экран: показывается" 30
wait_until 20 shows_window || {
  echo "the voice call's far end never decoded the bars: $(frame_size)"; cat "$work/alice4.out" "$work/bob.out"; exit 1; }
wait "$alice"
grep -q "Состояние: завершён (hangUp)" "$work/alice4.out" || { cat "$work/alice4.out"; exit 1; }
grep -q "Итог: состоялся" "$work/alice4.out" || { cat "$work/alice4.out"; exit 1; }

# 4. A window that does not exist: refused, said so, and the call goes on with the camera.
"$cli" --profile alice call bob --screen 0x1fffff0 --seconds 4 >"$work/alice3.out" 2>&1
grep -q "Не удалось показать экран" "$work/alice3.out" || { cat "$work/alice3.out"; exit 1; }
grep -q "Итог: состоялся" "$work/alice3.out" || { cat "$work/alice3.out"; exit 1; }
# 5. The shown window is closed: the far end gets the camera again and the call goes on.
rm -f "$work/frame.ppm"
"$cli" --profile alice call bob --video --screen "$xid" --seconds 12 >"$work/alice5.out" 2>&1 &
alice=$!
pids+=($alice)
wait_until 30 shows_window || { echo "no bars before the window closed"; cat "$work/alice5.out"; exit 1; }
kill "$window"
wait_until 10 shows_camera || { echo "the camera did not come back after the window closed"; cat "$work/alice5.out"; exit 1; }
wait "$alice"
grep -q "Итог: состоялся" "$work/alice5.out" || { cat "$work/alice5.out"; exit 1; }
echo "screen sharing done"
