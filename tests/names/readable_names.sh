#!/usr/bin/env bash
# Lists the tests CTest knows in the build tree and fails on every name that is not readable: a
# parameter shown as printed bytes ("16-byte object <0E-FB ...>") or as "GetParam() = ...", a
# type parameter, or a parameterized case named only by its number ("Suite.Test/3").
# Arguments: ctest command, build directory.
set -euo pipefail
ctest_command=$1 build_dir=$2

names=$("$ctest_command" --test-dir "$build_dir" --show-only | sed -n 's/^ *Test *#[0-9]*: //p')
count=$(printf '%s\n' "$names" | grep -c . || true)
[ "$count" -gt 0 ] || { echo "FAIL: ctest lists no tests in $build_dir" >&2; exit 1; }

bad=$(printf '%s\n' "$names" |
    grep -E '[0-9]+-byte object|GetParam\(\)|TypeParam|#|/[0-9]+$' || true)
if [ -n "$bad" ]; then
    echo "FAIL: test names that do not say what they show:" >&2
    sed 's/^/  /' <<<"$bad" >&2
    exit 1
fi
echo "All $count test names are readable."
