#!/usr/bin/env bash
# Builds the Debian package from the build tree into a temporary directory and checks it: its
# name, version, section, maintainer, description and dependencies, the files it holds (the
# program, stripped; the manual page and the changelog gzipped; the copyright file), and that the
# program it holds runs.
# Arguments: cpack command, build directory, source directory, version of the program, and an
# extended regular expression of further runtime packages allowed among the dependencies (may be
# empty).
# Exits with 77 (skipped) when dpkg-deb is missing, unless NUTROVADB_NO_SKIP is set (CI sets it).
set -euo pipefail
cpack_command=$1 build_dir=$2 source_dir=$3 version=$4 extra_dependencies=$5

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
requireTools "the Debian package was not built." dpkg-deb dpkg
buildPackage "$cpack_command" "$build_dir" "$version"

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

# The files it holds, under /usr: the program's component of the install, no libraries.
printf '%s\n' ./usr/bin/NutrovaDb ./usr/share/doc/nutrovadb/README.md \
    ./usr/share/doc/nutrovadb/changelog.gz ./usr/share/doc/nutrovadb/copyright \
    ./usr/share/man/man1/NutrovaDb.1.gz >"$work/files.expected"
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $NF }' | LC_ALL=C sort >"$work/files.actual"
diff -u "$work/files.expected" "$work/files.actual" >&2 || fail "unexpected files in the package"

dpkg-deb --extract "$deb" "$work/unpacked"
doc=$work/unpacked/usr/share/doc/nutrovadb

# Compressed with gzip -9 -n: no time stamp in the header (bytes 4 to 7 zero), the sources'
# bytes inside.
for compressed in "$work/unpacked/usr/share/man/man1/NutrovaDb.1.gz" "$doc/changelog.gz"; do
    [ "$(od -A n -t x1 -j 4 -N 4 "$compressed" | tr -d ' ')" = 00000000 ] ||
        fail "$(basename "$compressed") has a time stamp in its gzip header"
done
gzip -dc "$work/unpacked/usr/share/man/man1/NutrovaDb.1.gz" | cmp -s - "$source_dir/docs/NutrovaDb.1" ||
    fail "the packaged manual page differs from docs/NutrovaDb.1"

# The changelog is in Debian's format and its newest entry is this version.
first=$(gzip -dc "$doc/changelog.gz" | sed -n 1p)
[[ "$first" =~ ^nutrovadb\ \(([^\)]+)\)\ [a-z]+\;\ urgency=[a-z]+$ ]] ||
    fail "the changelog's first line is not a Debian changelog entry: '$first'"
[ "${BASH_REMATCH[1]}" = "$version" ] ||
    fail "the changelog's newest entry is ${BASH_REMATCH[1]}, the package $version"

# The copyright file carries the licence's text, line for line.
grep -q '^License: Expat$' "$doc/copyright" || fail "copyright names no Expat (MIT) licence"
sed -n '/^Permission/,$p' "$source_dir/LICENSE" | sed 's/^$/./; s/^/ /' >"$work/license.expected"
sed -n '/^ Permission/,$p' "$doc/copyright" >"$work/license.actual"
diff -u "$work/license.expected" "$work/license.actual" >&2 ||
    fail "the copyright file's licence text differs from LICENSE"

# The program is stripped: no symbol table.
if command -v readelf >/dev/null; then
    sections=$(readelf -S -W "$work/unpacked/usr/bin/NutrovaDb")
    if grep -q '\.symtab' <<<"$sections"; then
        fail "the packaged NutrovaDb is not stripped"
    fi
fi

# The packaged program runs and reports the package's version.
status=0
"$work/unpacked/usr/bin/NutrovaDb" >"$work/stdout" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the packaged NutrovaDb exited with $status"
[ "$(head -n 1 "$work/stdout")" = "NutrovaDb Version $version" ] ||
    fail "the packaged NutrovaDb printed '$(head -n 1 "$work/stdout")'"
echo "Built $(basename "$deb"): Depends: $depends"
