#!/usr/bin/env bash
# Builds the Debian package from the build tree into a temporary directory and runs lintian, the
# Debian archive's own package checker, on it: any error or warning fails the test. Its report,
# informational tags included, is printed either way.
# Arguments: cpack command, build directory, version of the program.
# Exits with 77 (skipped) when dpkg-deb or lintian is missing, unless NUTROVADB_NO_SKIP is set
# (CI sets it).
set -euo pipefail
cpack_command=$1 build_dir=$2 version=$3

for tool in dpkg-deb lintian; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool not found: the Debian package was not checked by lintian."
        [ -z "${NUTROVADB_NO_SKIP:-}" ] || exit 1
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if ! "$cpack_command" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" \
    >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB failed"
fi
deb=$work/out/nutrovadb_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no package $(basename "$deb"); made: $(ls "$work/out")"

# No tag is overridden or left unexplained. Informational tags (I:) are shown but allowed: the
# program is not built with Debian's hardening flags (bindnow, fortified functions) and its
# .comment section is left in, none of which Debian counts as a fault of the package.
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
