#!/usr/bin/env bash
# Builds the Debian package from the build tree into a temporary directory and checks it: its
# name, version, section, maintainer, description and dependencies, the files it holds, and that
# the program it holds runs.
# Arguments: cpack command, build directory, version of the program, and an extended regular
# expression of further runtime packages allowed among the dependencies (may be empty).
# Exits with 77 (skipped) when dpkg-deb is missing.
set -euo pipefail
cpack_command=$1 build_dir=$2 version=$3 extra_dependencies=$4

if ! command -v dpkg-deb >/dev/null || ! command -v dpkg >/dev/null; then
    echo "dpkg-deb not found: the Debian package was not built."
    exit 77
fi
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
if grep -E 'CMake (Warning|Error)' "$work/cpack.log" >/dev/null; then
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB printed warnings"
fi
deb=$work/out/nutrovadb_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no package $(basename "$deb"); made: $(ls "$work/out")"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = nutrovadb ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
    fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
description=$(field Description)
[ "$(printf '%s\n' "$description" | wc -l)" -ge 2 ] ||
    fail "Description has no long description after its summary"

# Only the C and C++ runtime (and, for a sanitizer build, the sanitizer runtimes).
allowed="libc6|libgcc-s1|libstdc\\+\\+6${extra_dependencies:+|$extra_dependencies}"
depends=$(field Depends)
[ -n "$depends" ] || fail "Depends is empty"
while IFS= read -r dependency; do
    name=${dependency%% *}
    [[ "$name" =~ ^($allowed)$ ]] || fail "unexpected dependency '$dependency'"
done < <(printf '%s\n' "$depends" | tr ',' '\n' | sed -E 's/^ +//; s/ *\|.*$//')

# The files it holds, under /usr.
printf '%s\n' ./usr/bin/NutrovaDb ./usr/share/doc/nutrovadb/README.md \
    ./usr/share/man/man1/NutrovaDb.1 >"$work/files.expected"
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $NF }' | LC_ALL=C sort >"$work/files.actual"
diff -u "$work/files.expected" "$work/files.actual" >&2 || fail "unexpected files in the package"

# The packaged program runs and reports the package's version.
dpkg-deb --extract "$deb" "$work/unpacked"
status=0
"$work/unpacked/usr/bin/NutrovaDb" >"$work/stdout" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the packaged NutrovaDb exited with $status"
[ "$(head -n 1 "$work/stdout")" = "NutrovaDb Version $version" ] ||
    fail "the packaged NutrovaDb printed '$(head -n 1 "$work/stdout")'"
echo "Built $(basename "$deb"): Depends: $depends"
