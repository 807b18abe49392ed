#!/usr/bin/env bash
# Checks that the manual page describes every message the program prints: each literal format
# given to printf, snprintf or fatalError in the sources must appear in the rendered page, its
# conversions (%s, %d, ...) standing for any text.
# Arguments: the source directory, the manual page. Exits with 77 (skipped) when groff is missing,
# unless NUTROVADB_NO_SKIP is set (CI sets it).
set -euo pipefail
sources=$1 page=$2

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
requireTools "the manual page was not checked." groff

# The rendered page as one line, without font changes, blanks and line ends folded to one blank.
text=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou "$page" 2>/dev/null | tr -s ' \n' '  ')

formats=$(grep -rhoE --include='*.cpp' --include='*.h' \
    '(printf|fatalError)\("([^"\\]|\\.)*"' "$sources" |
    sed -E 's/^[a-zA-Z]+\("//; s/"$//; s/\\[nr]//g' | LC_ALL=C sort -u)
[ -n "$formats" ] || { echo "FAIL: no message formats found in $sources" >&2; exit 1; }

missing=0
count=0
while IFS= read -r format; do
    [ -n "$format" ] || continue
    count=$((count + 1))
    # Escape the characters that extended regular expressions treat specially, then let each
    # conversion match any text.
    pattern=$(printf '%s' "$format" |
        sed -E 's/[][\.*^$(){}+?|/]/\\&/g; s/%[-+ #0-9]*(l|ll|h|z)?[diuxXcsp]/.*/g')
    if ! grep -qE -- "$pattern" <<<"$text"; then
        echo "Not described in the manual page: \"$format\"" >&2
        missing=$((missing + 1))
    fi
done <<<"$formats"

if [ "$missing" -ne 0 ]; then
    echo "FAIL: $missing of $count messages are missing from the manual page" >&2
    exit 1
fi
echo "All $count messages of the sources are described in the manual page."
