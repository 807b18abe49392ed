#!/usr/bin/env bash
# Checks that the manual page check catches a message of every form it reads: sources holding one
# undescribed message of each form, next to one the page describes, must fail the check with
# exactly those messages named.
# Arguments: the manual page. Exits with 77 (skipped) when groff is missing, unless
# NUTROVADB_NO_SKIP is set.
set -euo pipefail
page=$1

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
requireTools "the manual page check was not checked." groff perl

mkdir "$work/src"
cat >"$work/src/messages.cpp" <<'CPP'
const char* const kReason = "Undescribed reason";
void report(char* buffer, unsigned size, Messages& messages) {
    std::printf("Processed %llu record(s) from %s\n", 1ull, "described.csv");
    std::printf("Undescribed printf %d\n", 1);
    std::snprintf(buffer, size, "Undescribed snprintf %s, %s", "a", kReason);
    messages.printf("Undescribed "
                    "member printf %u\n", 2u);
    fatalError("Undescribed fatal error %s", "x");
    std::string later = message("Undescribed message %llu", 3ull);
    std::fputs("\r\nUndescribed fputs\r\n", stderr);
    std::vprintf(format, args);
}
CPP
status=0
bash "$(dirname "$0")/man_page_messages.sh" "$work/src" "$page" 2>"$work/report" || status=$?
[ "$status" -eq 1 ] || { cat "$work/report" >&2; fail "the check exited with $status, not 1"; }
grep '^Not described' "$work/report" | LC_ALL=C sort >"$work/named"
LC_ALL=C sort >"$work/expected" <<'TEXT'
Not described in the manual page: "Undescribed fatal error %s"
Not described in the manual page: "Undescribed fputs"
Not described in the manual page: "Undescribed message %llu"
Not described in the manual page: "Undescribed member printf %u"
Not described in the manual page: "Undescribed printf %d"
Not described in the manual page: "Undescribed reason"
Not described in the manual page: "Undescribed snprintf %s, %s"
TEXT
diff -u "$work/expected" "$work/named" >&2 || fail "the check named other messages"
grep -q "FAIL: 7 of 8 messages are missing" "$work/report" || fail "the check counted otherwise"
echo "The check names an undescribed message of each form and passes a described one."
