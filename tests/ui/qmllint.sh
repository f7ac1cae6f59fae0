#!/usr/bin/env bash
# qmllint over the Tarvelo QML module finds no unqualified access: every name the module's QML
# uses is one qmllint can follow (a type or singleton of the module, an id, a qualified property,
# a required property of a delegate). Lists the offending lines when it fails.
#
#   tests/ui/qmllint_unqualified.sh BUILD_DIR
set -euo pipefail
build=$1
log="$build/tarvelo_ui_qmllint.log"
# qmllint exits non-zero on any warning of any kind; only its unqualified accesses count here.
status=0
cmake --build "$build" --target tarvelo_ui_qmllint >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ] && ! grep -q '^Warning: ' "$log"; then
  echo "qmllint did not run:" >&2
  cat "$log" >&2
  exit 1
fi
if grep -A2 ': Unqualified access' "$log"; then
  echo "$(grep -c ': Unqualified access' "$log") unqualified accesses" >&2
  exit 1
fi
echo "no unqualified access ($(grep -c '^Warning: ' "$log" || true) other qmllint warnings)"
