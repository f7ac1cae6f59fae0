#!/usr/bin/env bash
# A second whoami shows the identity the first one created, and the seed is in no plain file.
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
