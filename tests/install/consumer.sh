#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds programs against what it installed,
# as another project would: examples/store_demo through find_package(NutrovaDb) (record store),
# and a program compiled with nothing but pkg-config's flags for nutrovadb (food codec and PDB
# module). Both are run and their results checked.
# Arguments: cmake command, build directory, source directory, C++ compiler, the library
# directory relative to the prefix (CMAKE_INSTALL_LIBDIR), the CMake generator, and extra compile
# and link flags (may be empty; a sanitizer build passes its sanitizer flags).
# The pkg-config half is skipped when pkg-config is missing, unless NUTROVADB_NO_SKIP is set.
set -euo pipefail
cmake_command=$1 build_dir=$2 source_dir=$3 cxx=$4 libdir=$5 generator=$6 extra_flags=$7

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
prefix=$work/prefix

runLogged "$work/install.log" "$cmake_command" --install "$build_dir" --prefix "$prefix"

# examples/store_demo, configured in a directory of its own that knows only the prefix.
runLogged "$work/configure.log" "$cmake_command" -S "$source_dir/examples/store_demo" \
    -B "$work/demo" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${CXXFLAGS:-} $extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags"
runLogged "$work/build.log" "$cmake_command" --build "$work/demo"
mkdir "$work/run"
status=0
(cd "$work/run" && "$work/demo/store_demo" foods.store >"$work/demo.out" 2>&1) || status=$?
[ "$status" -eq 0 ] || { cat "$work/demo.out" >&2; fail "store_demo exited with $status"; }
cat >"$work/demo.expected" <<'TEXT'
second apple: refused as a duplicate
found Apple: 95 calories in 182 g
no Cherry
found Banana: 105 calories in 100 g
by calories: Celery 10 Banana 89 Apple 95 Yogurt 149 Walnuts 185
loaded 5 records
found Walnuts: 185 calories in 28 g
found Celery: 10 calories in 64 g
TEXT
diff -u "$work/demo.expected" "$work/demo.out" >&2 || fail "store_demo printed something else"
[ -s "$work/run/foods.store" ] || fail "store_demo left no store file"
echo "examples/store_demo built with find_package(NutrovaDb) and ran."

if ! command -v pkg-config >/dev/null; then
    echo "pkg-config not found: nutrovadb.pc was not tried."
    [ -z "${NUTROVADB_NO_SKIP:-}" ] || exit 1
    exit 0
fi
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
flags=$(pkg-config --cflags --libs nutrovadb) || fail "pkg-config does not know nutrovadb"
cat >"$work/pc_demo.cpp" <<'CPP'
// Parses one CSV food line and writes it as the one record of a database.
#include <nutrovadb/food/csv_parser.h>
#include <nutrovadb/pdb/pdb.h>

#include <cstdio>

int main() {
    FoodRecord record;
    const char* error = parseFoodLine(
        "Fruit,Fresh,1 cup,Apple,52,6,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,4.6,0,0,\n", &record);
    if (error != nullptr) {
        std::printf("%s\n", error);
        return 1;
    }
    const int length = foodRecordLength(&record);
    swapFoodRecordFields(&record);
    Pdb* pdb = pdb_create("apple.pdb");
    pdb_setName(pdb, "Apple");
    pdb_addRecord(pdb, static_cast<std::uint16_t>(length), &record);
    std::printf("%d records, the first %d bytes\n", pdb_getNumRecords(pdb),
                pdb_getRecord(pdb, 0, nullptr));
    pdb_close(pdb);
    return 0;
}
CPP
# shellcheck disable=SC2086 # the flags are separate words
runLogged "$work/pc_build.log" "$cxx" -std=c++20 ${CXXFLAGS:-} $extra_flags "$work/pc_demo.cpp" \
    -o "$work/pc_demo" $flags
status=0
(cd "$work/run" && "$work/pc_demo" >"$work/pc.out" 2>&1) || status=$?
[ "$status" -eq 0 ] || { cat "$work/pc.out" >&2; fail "the pkg-config program exited with $status"; }
[ "$(cat "$work/pc.out")" = "1 records, the first 97 bytes" ] ||
    fail "the pkg-config program printed '$(cat "$work/pc.out")'"
# The database: 78-byte header, one 8-byte entry, two zero bytes, the 97-byte record.
[ "$(wc -c <"$work/run/apple.pdb")" -eq $((78 + 8 + 2 + 97)) ] ||
    fail "apple.pdb is $(wc -c <"$work/run/apple.pdb") bytes long"
echo "A program built from pkg-config's flags for nutrovadb ran: $flags"
