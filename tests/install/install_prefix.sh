#!/usr/bin/env bash
# Installs the build tree into a fresh temporary prefix and checks what a user finds there:
# exactly the program, its manual page, the README, copyright and changelog, and the libraries'
# headers, archives, CMake package and pkg-config file; the installed program printing its
# version and usage text; and the installed manual page rendering. Then installs the Program
# component alone and checks that it holds no library file.
# Arguments: cmake command, build directory, source directory, version of the program, the
# library directory relative to the prefix (CMAKE_INSTALL_LIBDIR).
set -euo pipefail
cmake_command=$1 build_dir=$2 source_dir=$3 version=$4 libdir=$5

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
prefix=$work/prefix

runLogged "$work/install.log" "$cmake_command" --install "$build_dir" --prefix "$prefix"

# The prefix holds these files and nothing else.
program_files=(bin/NutrovaDb share/doc/nutrovadb/README.md share/doc/nutrovadb/changelog.gz
               share/doc/nutrovadb/copyright share/man/man1/NutrovaDb.1.gz)
library_files=(include/nutrovadb/food/csv_parser.h include/nutrovadb/food/csv_writer.h
               include/nutrovadb/food/food_record.h include/nutrovadb/food/line_notes.h
               include/nutrovadb/food/csv_form.h include/nutrovadb/food/sheet_csv.h
               include/nutrovadb/pdb/pdb.h
               include/nutrovadb/platform/byte_order.h include/nutrovadb/platform/fatal.h
               include/nutrovadb/rstore/rstore.h
               "$libdir"/cmake/NutrovaDb/NutrovaDbConfig.cmake
               "$libdir"/cmake/NutrovaDb/NutrovaDbConfigVersion.cmake
               "$libdir"/cmake/NutrovaDb/NutrovaDbTargets.cmake
               "$libdir"/libnutrovadb_food.a "$libdir"/libnutrovadb_pdb.a
               "$libdir"/libnutrovadb_platform.a "$libdir"/libnutrovadb_rstore.a
               "$libdir"/pkgconfig/nutrovadb.pc)
listFiles() {
    (cd "$1" && find . ! -type d | sed 's|^\./||' |
        sed -E 's|/NutrovaDbTargets-[a-z]+\.cmake$|/NutrovaDbTargets-CONFIG.cmake|' | LC_ALL=C sort)
}
printf '%s\n' "${program_files[@]}" "${library_files[@]}" \
    "$libdir"/cmake/NutrovaDb/NutrovaDbTargets-CONFIG.cmake | LC_ALL=C sort >"$work/files.expected"
listFiles "$prefix" >"$work/files.actual"
if ! diff -u "$work/files.expected" "$work/files.actual" >&2; then
    fail "unexpected set of installed files"
fi
[ -x "$prefix/bin/NutrovaDb" ] || fail "bin/NutrovaDb is not executable"
gzip -dc "$prefix/share/man/man1/NutrovaDb.1.gz" | cmp -s - "$source_dir/docs/NutrovaDb.1" ||
    fail "the installed manual page differs from docs/NutrovaDb.1"
cmp "$source_dir/README.md" "$prefix/share/doc/nutrovadb/README.md" ||
    fail "the installed README differs from README.md"
for header in rstore/rstore.h pdb/pdb.h food/food_record.h food/csv_parser.h \
    food/csv_writer.h food/line_notes.h food/csv_form.h food/sheet_csv.h platform/byte_order.h \
    platform/fatal.h; do
    cmp "$source_dir/src/$header" "$prefix/include/nutrovadb/$header" ||
        fail "the installed $header differs from src/$header"
done
grep -qx "Version: $version" "$prefix/$libdir/pkgconfig/nutrovadb.pc" ||
    fail "nutrovadb.pc does not name version $version"

# The Program component alone: the program's files, no library file.
runLogged "$work/install-program.log" "$cmake_command" --install "$build_dir" \
    --prefix "$work/program" --component Program
printf '%s\n' "${program_files[@]}" | LC_ALL=C sort >"$work/program.expected"
listFiles "$work/program" >"$work/program.actual"
diff -u "$work/program.expected" "$work/program.actual" >&2 ||
    fail "the Program component installs other files than the program's"

# The page's title line names the version the program prints.
gzip -dc "$prefix/share/man/man1/NutrovaDb.1.gz" >"$work/NutrovaDb.1"
grep -q "^\.TH NutrovaDb 1 [^ ]* \"NutrovaDb $version\"" "$work/NutrovaDb.1" ||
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
page=$prefix/share/man/man1/NutrovaDb.1.gz
if command -v man >/dev/null; then
    MANWIDTH=80 MANPAGER=cat PAGER=cat man -l "$page" >"$work/page.txt" 2>"$work/page.err" ||
        { cat "$work/page.err" >&2; fail "man -l of the installed page failed"; }
    renderer="man -l"
elif command -v groff >/dev/null; then
    gzip -dc "$page" | groff -man -Tutf8 -P-cbou >"$work/page.txt" 2>"$work/page.err" ||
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
