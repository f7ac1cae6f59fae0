#!/usr/bin/env bash
# Start-up to the first frame of the home screen, and resident memory when idle with 100
# contacts, of the desktop application against a local development server; beside it, in the
# same run, the floor: a plain Qt Quick Material window of the same size with a 100-row list
# (bench_ui_window_floor). Both renderers in one run: OpenGL (Mesa's, under Xvfb) and Qt
# Quick's software renderer (QT_QUICK_BACKEND=software).
#
#   bench/ui/startup_memory.sh [BUILD_DIR] [RUNS]      (defaults: build, 7)
#
# TARVELO_BENCH_APP=path measures another build of the application against the same floor
# (an older binary, to compare). TARVELO_BENCH_RENDERERS="gl" or "software" measures one only.
# TARVELO_BENCH_MARKS=1 prints, under each run, the application's bring-up steps with the time
# each was reached (TARVELO_STARTUP_MARKS). TARVELO_BENCH_SMAPS=N prints, under each run, the N
# mappings that hold the most of the application's idle RSS, summed by file (bench/ui/smaps_by_file).
# TARVELO_BENCH_GRAB=DIR takes pictures of home instead (DIR/home-RENDERER-WxH.png, at 420×760
# and 1600×1000), to compare two builds.
# TARVELO_BENCH_SMAPS_KEEP=DIR keeps those smaps copies there (app-RENDERER-RUN.smaps,
# floor-RENDERER-RUN.smaps), to set one renderer's against the other's.
#
# Each run starts the application in a fresh process on a profile holding 100 contacts and
# its own server, reads "first home frame: N ms" (measured from the start of main() by the
# application under TARVELO_FIRST_FRAME_REPORT), waits 5 s and reads VmRSS; then the floor the
# same way. A warm-up run creates the identity first. The profile is a returning user's: its
# settings already hold the name that a profile's first start asks for before home, so every
# run opens on home (the report would otherwise time the question); the script stops when the
# profile's name is not read back. Runs under Xvfb when xvfb-run exists,
# else on the offscreen platform. Prints every run, the medians and the ratios, and the
# machine's load average before and after (the figures mean little on a busy machine).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-7}
app_binary=${TARVELO_BENCH_APP:-$build/app/tarvelo}
renderers=${TARVELO_BENCH_RENDERERS:-gl software}

if [ -z "${TARVELO_BENCH_INNER:-}" ]; then
  work=$(mktemp -d /tmp/tarvelo-bench-ui.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  export TARVELO_BENCH_INNER=1 TARVELO_BENCH_WORK="$work"
  if command -v xvfb-run >/dev/null; then
    # Pictures take a screen that holds the largest of their windows.
    xvfb-run -a -s "-screen 0 ${TARVELO_BENCH_GRAB:+1920x1200x24}${TARVELO_BENCH_GRAB:-1280x900x24}" scripts/keyring-session "$work/keyring" -- "$0" "$build" "$runs"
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
# The server's certificate is trusted the way a user's server's is: its authority among the
# system's, looked up on demand by OpenSSL in /etc/ssl/certs (here a copy of that directory with
# the development authority added, mounted over it for the measured programs alone, in a mount
# namespace of their own). TARVELO_CA_FILE would make the application read the whole system list
# first, on a thread the first connection waits for: a development set-up that no user has.
# TARVELO_BENCH_TRUST=file measures that instead; without the rights for a mount namespace the
# script falls back to it and says so.
ca="$work/server/dev-tls/ca.pem"
trust=${TARVELO_BENCH_TRUST:-system}
if [ "$trust" = system ] && unshare -m true 2>/dev/null; then
  certs="$work/certs"
  mkdir -p "$certs"
  cp -P /etc/ssl/certs/. "$certs/" -r
  cp "$ca" "$certs/tarvelo-bench-ca.pem"
  hash=$(openssl x509 -hash -noout -in "$ca")
  n=0
  while [ -e "$certs/$hash.$n" ]; do n=$((n + 1)); done
  ln -s tarvelo-bench-ca.pem "$certs/$hash.$n"
  # Put before a command: runs it (same process id) where /etc/ssl/certs is that copy.
  trusting=(unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs && exec "$@"' "$certs")
else
  [ "$trust" = system ] && echo "no mount namespace here: the server's authority is named by TARVELO_CA_FILE (the application reads the system's list first)"
  export TARVELO_CA_FILE="$ca"
  trust=file
  trusting=()
fi

profile_dir="$XDG_DATA_HOME/Tarvelo/profiles/bench"
mkdir -p "$profile_dir"
# The settings as the application leaves them once its first start has been given a name.
printf '{"contactsAllowed":false,"displayName":"Bench","serverOrigin":"localhost:%s"}' "$port" \
  >"$profile_dir/settings.json"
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
  local log="$work/${log_name:-run}.log"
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
  [ -z "${smaps_out:-}" ] || cp "/proc/$app/smaps" "$smaps_out"
  kill "$app"; wait "$app" 2>/dev/null || true
  echo "$frame $rss"
}
one_run() {
  # In the subshell of its caller's process substitution: the variable goes with it.
  [ -z "${TARVELO_BENCH_MARKS:-}" ] || export TARVELO_STARTUP_MARKS=1
  smaps_out=${TARVELO_BENCH_SMAPS:+$work/app.smaps} log_name=app TARVELO_FIRST_FRAME_REPORT=1 measure "first home frame:" "${trusting[@]}" "$app_binary" --profile bench
}
# The scene graph names its render loop and OpenGL renderer in the floor's log (llvmpipe under
# Xvfb).
floor_run() { smaps_out=${TARVELO_BENCH_SMAPS:+$work/floor.smaps} QSG_INFO=1 measure "first frame:" "${trusting[@]}" "$build/bench/ui/bench_ui_window_floor" 420x760; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores); the server's authority: $trust"
# Creates the identity in the keychain, and shows that the application reaches its server.
TARVELO_BENCH_MARKS=1 one_run >/dev/null
if ! grep -q '^mark ' "$work/app.log"; then
  echo "this build prints no marks: whether it reached its server is not checked"
elif ! grep -q '^mark online:' "$work/app.log"; then
  echo "the application did not reach its server (trust: $trust):" >&2; cat "$work/app.log" >&2; exit 1
fi
# The name is read back from the settings (an invite carries it; without it, the profile's
# name "bench"): the application takes this profile for a returning user's and opens on home.
invite=$("$build/cli/tarvelo-cli" --profile bench invite 2>&1) || { echo "$invite" >&2; exit 1; }
case "$invite" in
  *"&n=Bench&"*) ;;
  *) echo "the profile's name is not read back from its settings; the application may take it for a first start and ask it before home: $invite" >&2; exit 1 ;;
esac
# Pictures of home instead of the figures: one per renderer and window size, to see that a
# change to the memory leaves what is shown as it was.
if [ -n "${TARVELO_BENCH_GRAB:-}" ]; then
  mkdir -p "$TARVELO_BENCH_GRAB"
  for renderer in $renderers; do
    if [ "$renderer" = software ]; then export QT_QUICK_BACKEND=software; else unset QT_QUICK_BACKEND; fi
    for size in 420x760 1600x1000; do
      printf '{"width":%s,"height":%s}' "${size%x*}" "${size#*x}" >"$profile_dir/window.json"
      picture="$TARVELO_BENCH_GRAB/home-$renderer-$size.png"
      rm -f "$picture"
      TARVELO_GRAB="$picture" TARVELO_GRAB_AFTER_MS=2000 "${trusting[@]}" "$app_binary" --profile bench >"$work/grab.log" 2>&1 &
      app=$!
      for _ in $(seq 200); do [ -s "$picture" ] && break; sleep 0.05; done
      sleep 0.5
      kill "$app"; wait "$app" 2>/dev/null || true
      [ -s "$picture" ] && echo "$picture" || { echo "no picture of $renderer $size:" >&2; cat "$work/grab.log" >&2; }
    done
  done
  rm -f "$profile_dir/window.json"
  exit 0
fi
summary=()
for renderer in $renderers; do
  if [ "$renderer" = software ]; then export QT_QUICK_BACKEND=software; else unset QT_QUICK_BACKEND; fi
  echo "== $renderer"
  frames=(); rsss=(); floor_frames=(); floor_rsss=()
  for i in $(seq "$runs"); do
    read -r frame rss < <(one_run)
    read -r floor_frame floor_rss < <(floor_run)
    echo "run $i: first home frame ${frame} ms, idle RSS $((rss / 1024)) MiB ($rss kB), 100 contacts;" \
         "floor: first frame ${floor_frame} ms, idle RSS $((floor_rss / 1024)) MiB ($floor_rss kB)"
    [ -z "${TARVELO_BENCH_MARKS:-}" ] || sed -n 's/^mark /  /p' "$work/app.log" | paste -sd ';' - | sed 's/;/; /g'
    if [ -n "${TARVELO_BENCH_SMAPS:-}" ]; then
      bench/ui/smaps_by_file "$work/app.smaps" "$TARVELO_BENCH_SMAPS" | sed 's/^/  /'
      echo "  over the floor:"
      bench/ui/smaps_by_file "$work/app.smaps" "$TARVELO_BENCH_SMAPS" "$work/floor.smaps" | sed 's/^/  /'
      if [ -n "${TARVELO_BENCH_SMAPS_KEEP:-}" ]; then
        mkdir -p "$TARVELO_BENCH_SMAPS_KEEP"
        cp "$work/app.smaps" "$TARVELO_BENCH_SMAPS_KEEP/app-$renderer-$i.smaps"
        cp "$work/floor.smaps" "$TARVELO_BENCH_SMAPS_KEEP/floor-$renderer-$i.smaps"
      fi
    fi
    frames+=("$frame"); rsss+=("$rss"); floor_frames+=("$floor_frame"); floor_rsss+=("$floor_rss")
  done
  drawn=$(sed -n 's/.*OpenGL VENDOR: *//p; s/.*threaded render loop/threaded render loop/p; s/.*basic render loop/basic render loop/p' "$work/run.log" | paste -sd ';' -)
  [ -n "$drawn" ] && echo "$renderer: $drawn"
  frame=$(median "${frames[@]}"); rss=$(median "${rsss[@]}")
  floor_frame=$(median "${floor_frames[@]}"); floor_rss=$(median "${floor_rsss[@]}")
  line=$(awk -v n="$renderer" -v f="$frame" -v ff="$floor_frame" -v r="$rss" -v fr="$floor_rss" 'BEGIN {
    printf "%-8s first frame %4d ms vs floor %4d ms (%.2fx), idle RSS %6.1f MiB vs floor %6.1f MiB (%.2fx)",
           n, f, ff, f / ff, r / 1024, fr / 1024, r / fr }')
  echo "median of $runs: $line"
  summary+=("$line")
done
unset QT_QUICK_BACKEND
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${summary[@]}"
