#!/usr/bin/env bash
# Builds the Debian package from the build tree into a temporary directory and runs lintian, the
# Debian archive's own package checker, on it: any error or warning fails the test. Its report,
# informational tags included, is printed either way.
# Arguments: cpack command, build directory, version of the program.
# Exits with 77 (skipped) when dpkg-deb or lintian is missing, unless NUTROVADB_NO_SKIP is set
# (CI sets it).
set -euo pipefail
cpack_command=$1 build_dir=$2 version=$3

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
requireTools "the Debian package was not checked by lintian." dpkg-deb dpkg lintian
buildPackage "$cpack_command" "$build_dir" "$version"

# No tag is overridden or left unexplained. Informational tags (I:) are shown but allowed: the
# program is not built with Debian's hardening flags (bindnow, fortified functions) and its
# .comment section is left in, which lintian reports as information only.
status=0
lintian --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>"$work/lintian.err" ||
    status=$?
cat "$work/lintian.log"
if grep -qE '^[EW]: ' "$work/lintian.log"; then
    fail "lintian reports errors or warnings on $(basename "$deb")"
fi
if [ "$status" -ne 0 ]; then
    cat "$work/lintian.err" >&2
    fail "lintian exited with $status"
fi
echo "lintian $(lintian --version | sed 's/^Lintian v//'): no errors and no warnings on $(basename "$deb")."
