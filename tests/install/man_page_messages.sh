#!/usr/bin/env bash
# Checks that the manual page describes every message the program prints. A message text in the
# sources is either
# - the literal format of a call to a printf-family function (printf, snprintf, a messages
#   object's printf, ...), to fatalError or to message (which formats a message to be printed
#   later, in line order), or the literal text given to fputs or puts; the literal may follow
#   simple arguments (a buffer, its size, a stream), or
# - a text constant declared `const char* const kName = "..."`, the form of message parts that
#   are not formats themselves (the CSV parser's reasons, which fill a format's %s).
# Each must appear in the rendered page, its conversions (%s, %d, ...) standing for any text.
# Needs perl.
# Arguments: the source directory, the manual page. Exits with 77 (skipped) when groff is missing,
# unless NUTROVADB_NO_SKIP is set (CI sets it).
set -euo pipefail
sources=$1 page=$2

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
requireTools "the manual page was not checked." groff perl

# The rendered page as one line, without font changes, blanks and line ends folded to one blank.
text=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou "$page" 2>/dev/null | tr -s ' \n' '  ')

# A format may be split into adjacent literals over several lines: they are joined, and their
# line ends and escaped double quotes taken out.
formats=$(find "$sources" \( -name '*.cpp' -o -name '*.h' \) -exec perl -0777 -ne '
    my $literals = qr/((?:"(?:[^"\\]|\\.)*"\s*)+)/;
    my @found;
    push @found, $1 while /\b(?:\w*printf|fatalError|message|fputs|puts)\(\s*(?:[^;"()]*,\s*)?$literals/g;
    push @found, $1 while /\bconst\s+char\s*\*\s*const\s+\w+\s*=\s*$literals;/g;
    for my $literal (@found) {
        my $format = "";
        $format .= $1 while $literal =~ /"((?:[^"\\]|\\.)*)"/g;
        $format =~ s/\\[nr]//g;
        $format =~ s/\\"/"/g;
        print "$format\n";
    }' {} + | LC_ALL=C sort -u)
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
