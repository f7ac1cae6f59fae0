#!/usr/bin/env bash
# Every command that "tarvelo-cli --help" lists has its entry in the manual page.
set -euo pipefail
cli=$1 page=$2
commands=$("$cli" --help | awk '/^Команды:/ {on=1; next} on && /^$/ {exit} on && /^  [a-z]/ {print $1}')
[ -n "$commands" ] || { echo "no commands in the help text"; exit 1; }
missing=0
for command in $commands; do
  # An entry is a .TP paragraph whose tag line starts with the command (hyphens escaped).
  pattern="^\.B[I]? ${command//-/\\\\-}( |\$)"
  grep -Eq "$pattern" "$page" || { echo "not in the manual page: $command"; missing=1; }
done
exit "$missing"
