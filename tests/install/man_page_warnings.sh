#!/usr/bin/env bash
# Renders the manual page with every groff warning switched on and fails on any warning.
# Argument: the manual page. Exits with 77 (skipped) when groff is missing, unless
# NUTROVADB_NO_SKIP is set (CI sets it).
set -euo pipefail
page=$1

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
requireTools "the manual page was not checked." groff
status=0
warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$warnings" ]; then
    echo "FAIL: groff -man -Tutf8 -ww (exit status $status):" >&2
    echo "$warnings" >&2
    exit 1
fi
echo "groff -man -Tutf8 -ww: no warnings."
