# Shared by the end-to-end scripts: a development server and client profiles that use it.
# Source it after setting `server` and `cli`; it removes everything it made on exit.
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

wait_for() { # file pattern [seconds]
  for _ in $(seq 1 $((${3:-20} * 10))); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1:"; cat "$1" 2>/dev/null; return 1
}

start_server() { # [config file]
  local config=()
  [ -n "${1:-}" ] && config=(--config "$1")
  "$server" --dev "${config[@]}" --data "$work/server" --listen 127.0.0.1 --port 0 >"$work/server.out" 2>"$work/server.log" &
  pids+=($!)
  wait_for "$work/server.out" "Listening on port"
  port=$(grep -o 'Listening on port [0-9]*' "$work/server.out" | grep -o '[0-9]*$')
  export TARVELO_CA_FILE="$work/server/dev-tls/ca.pem"
  [ -f "$TARVELO_CA_FILE" ] || { echo "no CA at $TARVELO_CA_FILE"; cat "$work/server.out"; return 1; }
}

# A virtual X display of the test's own (WIDTHxHEIGHTxDEPTH), as DISPLAY from now on.
start_display() { # geometry
  Xvfb -displayfd 5 -screen 0 "$1" -nolisten tcp >"$work/xvfb.log" 2>&1 5>"$work/display" &
  pids+=($!)
  wait_for "$work/display" "[0-9]"
  export DISPLAY=":$(head -1 "$work/display")"
}

profile_dir() { echo "$XDG_DATA_HOME/Tarvelo/profiles/$1"; }

make_profile() { # name
  mkdir -p "$(profile_dir "$1")"
  printf '{"displayName":"%s","serverOrigin":"localhost:%s","contactsAllowed":false}' "$1" "$port" \
    >"$(profile_dir "$1")/settings.json"
}

address() { "$cli" --profile "$1" whoami | grep '^Адрес:' | sed 's/^Адрес: *//'; }

# a learns b's invite.
introduce() { "$cli" --profile "$1" add "$("$cli" --profile "$2" invite)" --name "$2" >/dev/null; }

# The sound devices of the test's PulseAudio server (tests/call/with-pulse, started by
# tests/with-keyring): a loudspeaker "NAME-speaker" and a microphone "NAME-mic" that hears a
# tone of FREQUENCY Hz, for one profile.
pulse_tools="$(cd "$(dirname "${BASH_SOURCE[0]}")/../call" && pwd)"
use_devices() { # name frequency
  "$pulse_tools/pulse-devices" "$1-speaker" "$1-mic" "$2" "$1"
}

# Runs a command on NAME's devices (as the system's default devices of that process).
on_devices() { # name command...
  local name=$1
  shift
  PULSE_SINK="$name-speaker" PULSE_SOURCE="$name-mic" "$@"
}

# The loudest RMS level (dB, an integer) that NAME's loudspeaker plays within SECONDS, from its
# monitor; -200 for nothing at all.
speaker_level() { # name seconds
  local buffers=$(( $2 * 100 ))
  gst-launch-1.0 -m pulsesrc device="$1-speaker.monitor" num-buffers="$buffers" latency-time=10000 \
      ! audio/x-raw,channels=1 ! level interval=100000000 ! fakesink sync=false 2>/dev/null \
    | grep -o 'rms=(GValueArray)< [-0-9.e+]* ' | grep -o '[-0-9.e+]* $' \
    | awk 'BEGIN { best = -200 } { v = $1 + 0; if (v > best) best = v } END { printf "%d\n", best }'
}
