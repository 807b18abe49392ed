#!/usr/bin/env bash
# Checks that the installed libraries define no global name another program could clash with:
# every symbol a library defines for the linker is in a namespace (nutrova, or one of a module's
# own; namespaces are lower case, types UpperCamel), or its name (for a class member, the class's
# name) is declared in the installed public headers.
# Arguments: cmake command, build directory, the library directory relative to the prefix
# (CMAKE_INSTALL_LIBDIR), then the libraries to check (platform pdb food ...).
# Exits with 77 (skipped) when nm is missing, unless NUTROVADB_NO_SKIP is set.
set -euo pipefail
cmake_command=$1 build_dir=$2 libdir=$3
shift 3

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
requireTools "the libraries' symbols were not checked." nm
prefix=$work/prefix
runLogged "$work/install.log" "$cmake_command" --install "$build_dir" --prefix "$prefix" \
    --component Development
headers=$(cat "$prefix"/include/nutrovadb/*/*.h)

bad=0
for library in "$@"; do
    archive=$prefix/$libdir/libnutrovadb_$library.a
    [ -f "$archive" ] || fail "$archive was not installed"
    count=0
    # Defined, global, not weak (inline functions and templates are weak and merge harmlessly).
    while IFS= read -r symbol; do
        count=$((count + 1))
        name=${symbol#typeinfo name for }
        name=${name#typeinfo for }
        name=${name#vtable for }
        case $name in DW.ref.* | __*) continue ;; esac
        name=${name%%(*}
        [[ ! "$name" =~ ^[a-z_][a-z0-9_]*:: ]] || continue
        name=${name%%::*}
        if ! grep -qw -- "$name" <<<"$headers"; then
            echo "libnutrovadb_$library.a: $symbol is neither in a namespace nor public" >&2
            bad=$((bad + 1))
        fi
    done < <(nm -C --defined-only --extern-only "$archive" | sed -n 's/^[0-9a-f]* [TDBR] //p')
    echo "libnutrovadb_$library.a: $count global symbols."
done
[ "$bad" -eq 0 ] || fail "$bad global symbols that another program's names could clash with"
echo "Every global symbol of $* is public or in a namespace."
