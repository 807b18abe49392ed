#!/usr/bin/env bash
# Installs the build tree into a fresh temporary prefix and checks what a user finds there:
# exactly the program, its manual page and the README; the installed program printing its
# version and usage text; and the installed manual page rendering.
# Arguments: cmake command, build directory, source directory, version of the program.
set -euo pipefail
cmake_command=$1 build_dir=$2 source_dir=$3 version=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if ! "$cmake_command" --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fail "cmake --install into a temporary prefix failed"
fi

# The prefix holds these files and nothing else.
printf '%s\n' bin/NutrovaDb share/doc/nutrovadb/README.md share/man/man1/NutrovaDb.1 \
    >"$work/files.expected"
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort) >"$work/files.actual"
if ! diff -u "$work/files.expected" "$work/files.actual" >&2; then
    fail "unexpected set of installed files"
fi
[ -x "$prefix/bin/NutrovaDb" ] || fail "bin/NutrovaDb is not executable"
cmp "$source_dir/docs/NutrovaDb.1" "$prefix/share/man/man1/NutrovaDb.1" ||
    fail "the installed manual page differs from docs/NutrovaDb.1"
cmp "$source_dir/README.md" "$prefix/share/doc/nutrovadb/README.md" ||
    fail "the installed README differs from README.md"

# The page's title line names the version the program prints.
grep -q "^\.TH NutrovaDb 1 [^ ]* \"NutrovaDb $version\"" "$prefix/share/man/man1/NutrovaDb.1" ||
    fail "the manual page's .TH line does not name NutrovaDb $version"

# The installed program, run from an empty directory with no argument or a lone switch, prints
# the usage text, writes nothing and exits with 0.
printf 'NutrovaDb Version %s\n\nUsage: NutrovaDb [-i <Input CSV>] [-e <Input PDB] ...\n' \
    "$version" >"$work/usage.expected"
mkdir "$work/run"
for args in "" "-i" "-e"; do
    status=0
    # shellcheck disable=SC2086 # an empty $args is no argument at all
    (cd "$work/run" && "$prefix/bin/NutrovaDb" $args >"$work/stdout" 2>"$work/stderr") ||
        status=$?
    [ "$status" -eq 0 ] || fail "NutrovaDb $args exited with $status"
    diff -u "$work/usage.expected" "$work/stdout" >&2 || fail "NutrovaDb $args: wrong usage text"
    [ ! -s "$work/stderr" ] || fail "NutrovaDb $args wrote to standard error: $(cat "$work/stderr")"
    [ -z "$(ls -A "$work/run")" ] || fail "NutrovaDb $args wrote files: $(ls -A "$work/run")"
done

# The installed page renders: with man when it is there, else with groff.
page=$prefix/share/man/man1/NutrovaDb.1
if command -v man >/dev/null; then
    MANWIDTH=80 MANPAGER=cat PAGER=cat man -l "$page" >"$work/page.txt" 2>"$work/page.err" ||
        { cat "$work/page.err" >&2; fail "man -l of the installed page failed"; }
    renderer="man -l"
elif command -v groff >/dev/null; then
    groff -man -Tutf8 -P-cbou "$page" >"$work/page.txt" 2>"$work/page.err" ||
        { cat "$work/page.err" >&2; fail "groff of the installed page failed"; }
    renderer=groff
else
    echo "Neither man nor groff found: the installed page was not rendered."
    exit 0
fi
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS DIAGNOSTICS "EXIT STATUS" EXAMPLES; do
    grep -q "^$heading\$" "$work/page.txt" || fail "$renderer: no $heading section in the page"
done
grep -q "NutrovaDb - convert CSV food lists" "$work/page.txt" ||
    fail "$renderer: no NAME line in the page"
echo "Installed into a temporary prefix; the program and its page ($renderer) work."
