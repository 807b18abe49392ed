#!/usr/bin/env bash
# Runs bench/store_bench, the record store against SQLite in memory and the limit, at each size and
# prints the growth of every phase from one size to the next, for each engine (no target: the
# growth mostly measures how the working set meets this machine's caches).
#
#   bench/store_run.sh [BUILD_DIR] [STORE_BENCH OPTION...]
#                      (a build configured with -DNUTROVADB_BUILD_STORE_BENCH=ON)
#
# Environment: SIZES (default "100000 1000000"), RUNS (rounds per size, default 3). The options
# after BUILD_DIR go to every run of store_bench (for example --forms pointer, --no-files). Within
# each size the engines alternate, each in its own process.
set -euo pipefail
export LC_ALL=C

build=${1:-build}
shift || true
sizes=${SIZES:-100000 1000000}
runs=${RUNS:-3}
bench=$build/bench/store_bench
if [ ! -x "$bench" ]; then
    echo "store_run.sh: $bench is missing: configure with -DNUTROVADB_BUILD_STORE_BENCH=ON" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The phase rows of a store_bench output as "form/keys/phase store SQLite limit".
rows() {
    awk '$3 ~ /^(insert|find|update|delete)$/ { print $1 "/" $2 "/" $3, $4, $5, $6 }' "$1" | sort
}
prev=
for n in $sizes; do
    "$bench" "$n" --runs "$runs" "$@" | tee "$work/$n.txt"
    if [ -n "$prev" ]; then
        echo
        echo "growth from $prev to $n records (time at $n / time at $prev):"
        printf '  %-22s %8s %8s %8s\n' "form/keys/phase" store SQLite limit
        join <(rows "$work/$prev.txt") <(rows "$work/$n.txt") |
            awk 'function g(a, b) { return (a == "-" || b == "-" || a == 0) ? "-" : sprintf("%.2f", b / a) }
                 { printf "  %-22s %8s %8s %8s\n", $1, g($2, $5), g($3, $6), g($4, $7) }'
    fi
    echo
    prev=$n
done
