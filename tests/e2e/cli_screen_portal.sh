#!/usr/bin/env bash
# Screen sharing the way a Wayland desktop offers it: through the desktop portal's ScreenCast
# interface and PipeWire. A portal of the test's own (fake_screen_portal) on the test's
# session bus answers with a PipeWire node that shows the colour bars of screen_pattern, on a
# PipeWire daemon of the test's own; tarvelo-cli asks for it with "--screen portal" and the
# far end's decoded picture must have the bars. A picker the user cancels, a cast the desktop
# ends, a stream that never starts and a session without a portal leave the call going on with
# the camera.
set -euo pipefail
server=$1 cli=$2 pattern=$3 portal=$4
export TARVELO_MEDIA=test
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/screen_bars.sh"

# PipeWire in this test's runtime directory (tests/with-keyring makes it): the daemon, and
# the session manager that links a reader to the node it asks for.
[ -n "${XDG_RUNTIME_DIR:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "run under tests/with-keyring"; exit 1; }
pipewire >"$work/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
[ -S "$XDG_RUNTIME_DIR/pipewire-0" ] || { echo "PipeWire did not start"; cat "$work/pipewire.log"; exit 1; }
# Without Bluetooth: its monitor wants systemd-logind, and where there is none (a container,
# a build root) WirePlumber stops as it starts.
mkdir -p "$work/config/wireplumber/bluetooth.lua.d"
echo "bluez_monitor.enabled = false" >"$work/config/wireplumber/bluetooth.lua.d/51-no-bluetooth.lua"
XDG_CONFIG_HOME="$work/config" wireplumber >"$work/wireplumber.log" 2>&1 &
pids+=($!)

start_display 1280x800x24
"$pattern" 640 360 >"$work/pattern.out" 2>&1 &
pids+=($!)
wait_for "$work/pattern.out" "^XID 0x"
xid=$(grep -o '0x[0-9a-f]*' "$work/pattern.out")

# The window as a PipeWire video source, in the format a compositor's screen cast has. (This
# pipewiresink hands its own buffers upstream before a reader has negotiated them, and they
# stay empty: the frames reach it in buffers of their own, which it copies.)
node_id() { # node name
  pw-dump 2>/dev/null | jq -r --arg name "$1" \
    '.[] | select(.type == "PipeWire:Interface:Node" and .info.props["node.name"] == $name) | .id' | head -1
}
gst-launch-1.0 ximagesrc xid="$xid" use-damage=false ! video/x-raw,framerate=15/1 ! videoconvert \
    ! video/x-raw,format=BGRx ! identity drop-allocation=true ! pipewiresink mode=provide client-name=test-screen \
      stream-properties="props,node.name=test-screen,media.class=Video/Source" >"$work/source.log" 2>&1 &
pids+=($!)
node=
for _ in $(seq 1 50); do node=$(node_id test-screen || true); [ -n "$node" ] && break; sleep 0.2; done
[ -n "$node" ] || { echo "no PipeWire node for the window"; cat "$work/source.log" "$work/pipewire.log"; exit 1; }

# The portal, answering as FLAGS say (nothing: with the window's node); one at a time.
portal_pid=
start_portal() { # log [flags...]
  local log=$1; shift
  if [ -n "$portal_pid" ]; then kill "$portal_pid"; wait "$portal_pid" 2>/dev/null || true; fi
  "$portal" --node "$node" "$@" >"$work/$log" 2>&1 &
  portal_pid=$!
  pids+=($portal_pid)
  wait_for "$work/$log" "^READY"
}

start_server
for p in alice bob; do make_profile $p; done
introduce alice bob; introduce bob alice

"$cli" --profile bob answer --save-frame "$work/frame.ppm" >"$work/bob.out" 2>&1 &
pids+=($!)
wait_for "$work/bob.out" "Ждём звонков"

ended_well() { # output
  grep -q "Состояние: завершён (hangUp)" "$1" && grep -q "Итог: состоялся" "$1" || { cat "$1"; exit 1; }
}

# 1. The portal's stream from the start of a video call: the far end decodes the bars at the
# window's size; the portal was asked for a screen or a window with the cursor drawn in, the
# choice kept while the application runs, and its session was closed when the call ended.
start_portal portal1.log
"$cli" --profile alice call bob --video --screen portal --seconds 8 >"$work/alice1.out" 2>&1 &
alice=$!
pids+=($alice)
wait_for "$work/alice1.out" "Экран: показывается" 30 || { cat "$work/portal1.log"; exit 1; }
wait_until 15 shows_window || {
  echo "bob never decoded the bars: $(frame_size)"; cat "$work/alice1.out" "$work/portal1.log" "$work/bob.out"; exit 1; }
wait "$alice"
ended_well "$work/alice1.out"
grep -q "SelectSources types=3 cursor_mode=2 multiple=false persist_mode=1" "$work/portal1.log" || {
  cat "$work/portal1.log"; exit 1; }
grep -q "OpenPipeWireRemote connected" "$work/portal1.log" || { cat "$work/portal1.log"; exit 1; }
session=$(grep -o '^CreateSession .*' "$work/portal1.log" | cut -d' ' -f2)
wait_for "$work/portal1.log" "^Close $session\$" 5
wait_for "$work/bob.out" "Состояние: завершён (hangUp)"

# 2. The user cancels the portal's picker: said so, and the call goes on with the camera.
rm -f "$work/frame.ppm"
start_portal portal2.log --cancel
"$cli" --profile alice call bob --video --screen portal --seconds 6 >"$work/alice2.out" 2>&1 &
alice=$!
pids+=($alice)
wait_for "$work/alice2.out" "Не удалось показать экран" 30
grep -q "выбор отменён" "$work/alice2.out" || { cat "$work/alice2.out"; exit 1; }
wait_until 15 shows_camera || { echo "no camera picture after the cancel"; cat "$work/alice2.out"; exit 1; }
wait "$alice"
ended_well "$work/alice2.out"
! grep -q "Экран: показывается" "$work/alice2.out" || { cat "$work/alice2.out"; exit 1; }

# 3. The desktop ends the cast 4 s after it began (its "stop sharing"): the camera comes back,
# the call going on.
rm -f "$work/frame.ppm"
start_portal portal3.log --close-after 4
"$cli" --profile alice call bob --video --screen portal --seconds 14 >"$work/alice3.out" 2>&1 &
alice=$!
pids+=($alice)
wait_until 30 shows_window || { echo "no bars before the cast ended"; cat "$work/alice3.out" "$work/portal3.log"; exit 1; }
wait_for "$work/portal3.log" "^Closed " 10
wait_until 10 shows_camera || { echo "the camera did not come back when the cast ended"; cat "$work/alice3.out"; exit 1; }
wait "$alice"
ended_well "$work/alice3.out"

# 4. The portal names a node that PipeWire does not have, so the stream never starts: the
# capture gives up and the camera comes back, the call going on.
rm -f "$work/frame.ppm"
start_portal portal4.log --node 999999
"$cli" --profile alice call bob --video --screen portal --seconds 38 >"$work/alice4.out" 2>&1 &
alice=$!
pids+=($alice)
wait_for "$work/portal4.log" "^OpenPipeWireRemote connected" 30
wait_for "$work/alice4.out" "shared screen cannot be captured" 40
wait_until 10 shows_camera || { echo "no camera after the stream failed"; cat "$work/alice4.out"; exit 1; }
wait "$alice"
ended_well "$work/alice4.out"

# 5. No portal on the session bus: said so, and the call goes on.
kill "$portal_pid"; wait "$portal_pid" 2>/dev/null || true
"$cli" --profile alice call bob --video --screen portal --seconds 4 >"$work/alice5.out" 2>&1
grep -q "Не удалось показать экран" "$work/alice5.out" || { cat "$work/alice5.out"; exit 1; }
ended_well "$work/alice5.out"
echo "portal screen sharing done"
