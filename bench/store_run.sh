#!/usr/bin/env bash
# Runs bench/store_bench, the record store against SQLite in memory, at each size and prints the
# growth of every phase from one size to the next.
#
#   bench/store_run.sh [BUILD_DIR]   (a build configured with -DNUTROVADB_BUILD_STORE_BENCH=ON)
#
# Environment: SIZES (default "100000 1000000"), RUNS (rounds per size, default 3). Within each
# size the two engines alternate, each in its own process.
set -euo pipefail
export LC_ALL=C

build=${1:-build}
sizes=${SIZES:-100000 1000000}
runs=${RUNS:-3}
bench=$build/bench/store_bench
if [ ! -x "$bench" ]; then
    echo "store_run.sh: $bench is missing: configure with -DNUTROVADB_BUILD_STORE_BENCH=ON" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prev=
for n in $sizes; do
    "$bench" "$n" --runs "$runs" | tee "$work/$n.txt"
    if [ -n "$prev" ]; then
        echo "growth from $prev to $n records (target: at most 13 for every phase of the store):"
        join <(awk '$1 ~ /^(insert|find|update|delete)$/ { print $1, $2, $3 }' "$work/$prev.txt" | sort) \
             <(awk '$1 ~ /^(insert|find|update|delete)$/ { print $1, $2, $3 }' "$work/$n.txt" | sort) |
            awk '{ printf "  %-8s store %7.2f  SQLite %7.2f\n", $1, $4 / $2, $5 / $3 }'
    fi
    echo
    prev=$n
done
