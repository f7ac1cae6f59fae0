#!/usr/bin/env bash
# What home does not need is not mapped while the window waits on home: the QR reader module
# and ZXing, Qt Multimedia's QML types (the call screen and the scanner load them), and the
# modules are where the program finds them. Then the window ends normally.
set -euo pipefail
app=$1
. "$(dirname "$0")/home_screen.sh"
module_dir=$(dirname "$app")
[ -e "$module_dir/libtarvelo-qr-reader.so" ] || { echo "no QR reader module next to $app"; exit 1; }
log=$(mktemp)
pid=""
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT
start_to_home modules "$log"
sleep 1
mapped=$(awk '{print $6}' "/proc/$pid/maps" | sort -u)
failed=0
for library in libtarvelo-qr-reader.so libZXing.so libQt6MultimediaQuick.so libquickmultimediaplugin.so; do
  if grep -q "/$library" <<<"$mapped"; then
    echo "mapped on home: $(grep "/$library" <<<"$mapped" | head -1)"
    failed=1
  fi
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || { cat "$log"; echo "exit code $status"; exit 1; }
[ "$failed" -eq 0 ] || exit 1
echo "home maps none of the modules' libraries"
