#!/usr/bin/env bash
# qmllint over the Tarvelo QML module reports nothing: every type, property and name the module's
# QML uses is one qmllint can follow. The only switches are the Qt 6.4 gaps listed beside the
# test in tests/ui/CMakeLists.txt, each on the line that needs it. Lists the report when it fails.
#
#   tests/ui/qmllint.sh BUILD_DIR
set -euo pipefail
build=$1
log="$build/tarvelo_ui_qmllint.log"
status=0
cmake --build "$build" --target all_qmllint >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  if grep -q '^Warning: ' "$log"; then
    grep -A3 '^Warning: ' "$log" >&2
    echo "$(grep -c '^Warning: ' "$log") qmllint warnings" >&2
  else
    echo "qmllint did not run:" >&2
    cat "$log" >&2
  fi
  exit 1
fi
echo "qmllint: no warnings"
