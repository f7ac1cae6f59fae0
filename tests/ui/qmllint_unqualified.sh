#!/usr/bin/env bash
# qmllint over the Tarvelo QML module finds no unqualified access: every name the module's QML
# uses is one qmllint can follow (a type or singleton of the module, an id, a qualified property,
# a required property of a delegate). Lists the offending lines when it fails.
#
#   tests/ui/qmllint_unqualified.sh BUILD_DIR
set -euo pipefail
build=$1
report="$build/tarvelo_ui_qmllint.json"
rm -f "$report"
# qmllint exits non-zero on any warning; the report is read below.
cmake --build "$build" --target tarvelo_ui_qmllint_json >"$build/tarvelo_ui_qmllint.log" 2>&1 || true
if [ ! -s "$report" ]; then
  echo "qmllint wrote no report:" >&2
  cat "$build/tarvelo_ui_qmllint.log" >&2
  exit 1
fi
python3 - "$report" <<'PY'
import json, sys
found = [(f["filename"], w.get("line", 0), w.get("column", 0))
         for f in json.load(open(sys.argv[1]))["files"]
         for w in f.get("warnings", []) if w["message"].startswith("Unqualified access")]
for name, line, column in found:
    print(f"{name}:{line}:{column}: unqualified access")
files = len(json.load(open(sys.argv[1]))["files"])
print(f"{files} QML files, {len(found)} unqualified accesses")
sys.exit(1 if found else 0)
PY
