# Sourced by the window's test scripts (which set $app). start_to_home PROFILE LOG starts the
# window on the profile, its errors to LOG, and returns once its home screen is drawn, with its
# process id in $pid; when the window ends first or draws no home screen within 30 s, prints the
# log and exits 1 (the window ended).
start_to_home() {
  local profile=$1 log=$2
  TARVELO_FIRST_FRAME_REPORT=1 "$app" --profile "$profile" 2>"$log" &
  pid=$!
  for _ in $(seq 300); do
    grep -q "first home frame" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$log"; echo "ended before its home screen"; exit 1; }
    sleep 0.1
  done
  kill -KILL "$pid"
  cat "$log"
  echo "no home screen"
  exit 1
}
