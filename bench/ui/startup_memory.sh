#!/usr/bin/env bash
# Start-up to the first frame of the home screen, and resident memory when idle with 100
# contacts, of the desktop application against a local development server; beside it, in the
# same run, the floor: a plain Qt Quick window in the same style (bench_ui_window_floor).
#
#   bench/ui/startup_memory.sh [BUILD_DIR] [RUNS]      (defaults: build, 5)
#
# QT_QUICK_BACKEND=software measures the software renderer instead of OpenGL.
#
# Each run starts build/app/tarvelo in a fresh process on a profile holding 100 contacts and
# its own server, reads "first home frame: N ms" (measured from the start of main() by the
# application under TARVELO_FIRST_FRAME_REPORT), waits 5 s and reads VmRSS. A warm-up run
# creates the identity first. Runs under Xvfb when xvfb-run exists, else on the offscreen
# platform. Prints every run and the medians.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-5}

if [ -z "${TARVELO_BENCH_INNER:-}" ]; then
  work=$(mktemp -d /tmp/tarvelo-bench-ui.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  export TARVELO_BENCH_INNER=1 TARVELO_BENCH_WORK="$work"
  if command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1280x900x24" scripts/keyring-session "$work/keyring" -- "$0" "$build" "$runs"
  else
    QT_QPA_PLATFORM=offscreen scripts/keyring-session "$work/keyring" -- "$0" "$build" "$runs"
  fi
  exit
fi

work=$TARVELO_BENCH_WORK
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
mkdir -p "$XDG_DATA_HOME"

"$build/server/tarvelo-server" --dev --data "$work/server" --port 0 >"$work/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^Listening on port \([0-9]*\)$/\1/p' "$work/server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/server.log" >&2; exit 1; }
export TARVELO_CA_FILE="$work/server/dev-tls/ca.pem"

profile_dir="$XDG_DATA_HOME/Tarvelo/profiles/bench"
mkdir -p "$profile_dir"
printf '{"displayName":"Bench","serverOrigin":"localhost:%s"}' "$port" >"$profile_dir/settings.json"
python3 - "$profile_dir/contacts.json" <<'PY'
import base64, json, os, sys
def key(): return base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
now = "2026-01-01T12:00:00.000"
contacts = [{"address": key(), "boxAddress": key(), "name": "Контакт %03d" % i, "addedAt": now,
             "updatedAt": now} for i in range(100)]
json.dump({"contacts": contacts, "tombstones": {}}, open(sys.argv[1], "w"), ensure_ascii=False)
PY

# Starts the command, waits for its "PREFIX N ms" line, then 5 s, and prints "N RSS_KB".
measure() {
  local prefix=$1; shift
  local log="$work/run.log"
  "$@" >"$log" 2>&1 &
  local app=$!
  local frame=""
  for _ in $(seq 300); do
    frame=$(sed -n "s/^$prefix \\([0-9]*\\) ms\$/\\1/p" "$log")
    [ -n "$frame" ] && break
    sleep 0.05
  done
  sleep 5
  local rss
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$app/status")
  kill "$app"; wait "$app" 2>/dev/null || true
  echo "$frame $rss"
}
one_run() { TARVELO_FIRST_FRAME_REPORT=1 measure "first home frame:" "$build/app/tarvelo" --profile bench; }
floor_run() { measure "first frame:" "$build/bench/ui/bench_ui_window_floor"; }

one_run >/dev/null # creates the identity in the keychain
frames=(); rsss=(); floor_frames=(); floor_rsss=()
for i in $(seq "$runs"); do
  read -r frame rss < <(one_run)
  read -r floor_frame floor_rss < <(floor_run)
  echo "run $i: first home frame ${frame} ms, idle RSS $((rss / 1024)) MiB ($rss kB), 100 contacts;" \
       "floor: first frame ${floor_frame} ms, idle RSS $((floor_rss / 1024)) MiB ($floor_rss kB)"
  frames+=("$frame"); rsss+=("$rss"); floor_frames+=("$floor_frame"); floor_rsss+=("$floor_rss")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
frame=$(median "${frames[@]}"); rss=$(median "${rsss[@]}")
floor_frame=$(median "${floor_frames[@]}"); floor_rss=$(median "${floor_rsss[@]}")
echo "median: first home frame $frame ms, idle RSS $((rss / 1024)) MiB"
echo "median floor: first frame $floor_frame ms, idle RSS $((floor_rss / 1024)) MiB"
awk -v f="$frame" -v ff="$floor_frame" -v r="$rss" -v fr="$floor_rss" \
  'BEGIN { printf "against the floor: first frame %.2fx, idle RSS %.2fx\n", f / ff, r / fr }'
