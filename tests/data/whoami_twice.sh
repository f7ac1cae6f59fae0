#!/usr/bin/env bash
# A second whoami shows the identity the first one created, and the seed is in no plain file;
# a damaged store file is reported once and kept.
set -euo pipefail
cli=$1
first=$("$cli" whoami)
second=$("$cli" whoami)
other=$("$cli" --profile second whoami)
echo "$first"
[ "$first" = "$second" ] || { echo "second run shows another identity"; exit 1; }
[ "$first" != "$other" ] || { echo "a second profile shares the identity"; exit 1; }
grep -q '^Адрес: ' <<<"$first" && grep -q '^Отпечаток: ' <<<"$first"
# Nothing but the keychain holds the identity: whoami leaves no file in the data directory.
files=$(find "$XDG_DATA_HOME/Tarvelo" -type f 2>/dev/null)
[ -z "$files" ] || { echo "files in the data directory: $files"; exit 1; }

# A damaged store is kept aside and reported once, on the first run that finds it.
dir="$XDG_DATA_HOME/Tarvelo/profiles/damaged"
mkdir -p "$dir"
printf '{"contacts":[oops' >"$dir/contacts.json"
"$cli" --profile damaged contacts 2>"$dir/first.err" >/dev/null
"$cli" --profile damaged contacts 2>"$dir/second.err" >/dev/null
grep -q "Файл данных был повреждён: уцелевшее прочитано, копия сохранена в $dir/contacts.json.damaged" "$dir/first.err" || {
  echo "no word of the damaged file:"; cat "$dir/first.err"; exit 1; }
[ ! -s "$dir/second.err" ] || { echo "told twice:"; cat "$dir/second.err"; exit 1; }
cmp -s "$dir/contacts.json.damaged" <(printf '{"contacts":[oops') || { echo "the damaged file was not kept"; exit 1; }
