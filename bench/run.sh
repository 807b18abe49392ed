#!/usr/bin/env bash
# Times the import and the export of generated food lists against the I/O floor.
#
#   bench/run.sh [BUILD_DIR]        (default: build, e.g. from `cmake --workflow --preset test`)
#
# For each size it generates a food list (bench/gen_foods), imports it once to learn what the
# import writes, exports every database it made once, and then times, in alternating runs, the
# import against the floor for the same bytes (bench/floor: read the CSV, find line ends, write
# as many bytes into as many files as the import wrote, each flushed to disk before it is renamed
# into place, the directory flushed once) and the export of all databases against its floor
# (read the databases, write as many bytes into as many files as the export wrote, as durably). Each figure is the median of RUNS runs:
# wall time, CPU time (user + system) and peak resident memory from /usr/bin/time -v.
#
# Environment: SIZES (line counts, default "10000 100000 1000000"), FOOD_GROUPS (food groups, default
# 32), RUNS (default 5), SEED (default 1). Everything happens in a temporary directory that is
# removed at the end. Needs /usr/bin/time (Debian package "time").
set -euo pipefail
export LC_ALL=C

build=${1:-build}
sizes=${SIZES:-10000 100000 1000000}
groups=${FOOD_GROUPS:-32}
runs=${RUNS:-5}
seed=${SEED:-1}

build=$(cd "$build" && pwd)
program=$build/NutrovaDb
gen=$build/bench/gen_foods
floor=$build/bench/floor
for tool in "$program" "$gen" "$floor"; do
    if [ ! -x "$tool" ]; then
        echo "run.sh: $tool is missing: build the project with its benchmark tools first" \
            "(cmake --workflow --preset test, or configure with -DNUTROVADB_BUILD_BENCH=ON)" >&2
        exit 1
    fi
done
if [ ! -x /usr/bin/time ]; then
    echo "run.sh: /usr/bin/time is missing: install the package \"time\"" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

die() {
    echo "run.sh: $*" >&2
    exit 1
}

# measure LOG COMMAND...: runs COMMAND with its output in LOG and prints "wall cpu rss_kib".
# The wall time is taken around the whole run with microsecond resolution; CPU time and peak
# memory come from /usr/bin/time.
measure() {
    local log=$1 t0 t1
    shift
    t0=$EPOCHREALTIME
    if ! /usr/bin/time -v -o "$work/time.txt" "$@" >"$log" 2>&1; then
        cat "$log" >&2
        die "failed: $*"
    fi
    t1=$EPOCHREALTIME
    awk -v t0="$t0" -v t1="$t1" -F': ' '
        /User time/ { u = $2 } /System time/ { s = $2 } /Maximum resident/ { m = $2 }
        END { printf "%.6f %.2f %d\n", t1 - t0, u + s, m }' "$work/time.txt"
}

median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

declare -A wall cpu rss csvBytes recordBytes
steps=(import floor-i export floor-e)

for n in $sizes; do
    dir=$work/n$n
    mkdir "$dir"
    cd "$dir"
    "$gen" "$n" "$groups" --seed "$seed" -o foods.csv
    csvBytes[$n]=$(stat -c %s foods.csv)

    # One import and one export to check the work and learn the bytes each writes.
    "$program" -i foods.csv >import.log
    grep -q "^Processed $n record(s) from foods.csv$" import.log || {
        cat import.log >&2
        die "the import of $n lines failed"
    }
    pdbs=(Nutrova_*.pdb)
    floorImport=(--read foods.csv)
    floorExport=()
    exportArgs=()
    pdbTotal=0
    k=0
    for pdb in "${pdbs[@]}"; do
        pdbTotal=$((pdbTotal + $(stat -c %s "$pdb")))
        exportArgs+=(-e "$pdb")
    done
    "$program" "${exportArgs[@]}" >export.log
    if grep -q -v -e '^Exporting from PDB ' -e '^Processed [0-9]* record(s) from PDB ' export.log; then
        cat export.log >&2
        die "the export of $n lines failed"
    fi
    for pdb in "${pdbs[@]}"; do
        k=$((k + 1))
        floorImport+=(--write "floor-i-$k.out" "$(stat -c %s "$pdb")")
        floorExport+=(--read "$pdb" --write "floor-e-$k.out" "$(stat -c %s "${pdb%.pdb}.csv")")
    done
    exported=$(cat Nutrova_*.csv | wc -l)
    [ "$exported" -eq "$n" ] || die "the export of $n lines wrote $exported lines"
    # Each database file is an 80-byte frame plus 8 bytes of record list per record.
    recordBytes[$n]=$((pdbTotal - 80 * ${#pdbs[@]} - 8 * n))

    declare -A samples=()
    for ((r = 0; r < runs; r++)); do
        samples[import]+="$(measure import.log "$program" -i foods.csv);"
        samples[floor-i]+="$(measure floor.log "$floor" "${floorImport[@]}");"
    done
    for ((r = 0; r < runs; r++)); do
        samples[export]+="$(measure export.log "$program" "${exportArgs[@]}");"
        samples[floor-e]+="$(measure floor.log "$floor" "${floorExport[@]}");"
    done
    for step in "${steps[@]}"; do
        IFS=';' read -r -a rows <<<"${samples[$step]}"
        w=() c=() m=()
        for row in "${rows[@]}"; do
            read -r a b d <<<"$row"
            w+=("$a") c+=("$b") m+=("$d")
        done
        wall[$n:$step]=$(median "${w[@]}")
        cpu[$n:$step]=$(median "${c[@]}")
        rss[$n:$step]=$(median "${m[@]}")
    done
    unset samples
    cd "$work"
    rm -rf "$dir"
done

echo "NutrovaDb benchmark: $groups groups, median of $runs runs, $(nproc) cores"
echo "x floor: wall time over the floor's; growth: wall time over the previous size's"
printf '%-8s %-8s %9s %9s %8s %9s %9s %11s %8s %7s\n' lines step "CSV MB" "wall s" "CPU s" \
    "peak MiB" "MB/s" "records/s" "x floor" growth
prev=
for n in $sizes; do
    for step in "${steps[@]}"; do
        case $step in
            import) ref=floor-i ;;
            export) ref=floor-e ;;
            *) ref= ;;
        esac
        awk -v n="$n" -v step="$step" -v bytes="${csvBytes[$n]}" -v w="${wall[$n:$step]}" \
            -v c="${cpu[$n:$step]}" -v m="${rss[$n:$step]}" \
            -v f="${ref:+${wall[$n:$ref]}}" -v p="${prev:+${wall[$prev:$step]}}" 'BEGIN {
                printf "%-8d %-8s %9.1f %9.4f %8.2f %9.1f %9.1f %11.0f %8s %7s\n", n, step,
                    bytes / 1e6, w, c, m / 1024, bytes / 1e6 / w, n / w,
                    f == "" ? "-" : sprintf("%.2f", w / f), p == "" ? "-" : sprintf("%.2f", w / p)
            }'
    done
    prev=$n
done

echo
echo "Targets:"
last=${sizes##* }
before=$(echo "$sizes" | awk '{ print (NF > 1) ? $(NF - 1) : "" }')
for step in import export; do
    ref=floor-${step:0:1}
    case $step in
        import) most=1.5 ;;
        export) most=1.2 ;;
    esac
    awk -v s="$step" -v n="$last" -v w="${wall[$last:$step]}" -v f="${wall[$last:$ref]}" \
        -v most="$most" 'BEGIN {
        printf "  %s of %d lines: %.2f x the floor (at most %.1f)\n", s, n, w / f, most }'
    if [ -n "$before" ]; then
        awk -v s="$step" -v a="$before" -v b="$last" -v wa="${wall[$before:$step]}" \
            -v wb="${wall[$last:$step]}" 'BEGIN {
            printf "  %s from %d to %d lines: %.2f x longer (at most %.1f)\n", s, a, b,
                wb / wa, 1.1 * b / a }'
    fi
done
# The import parses on one thread per core it may run on (nproc follows taskset).
threads=$(nproc)
for n in $sizes; do
    awk -v n="$n" -v m="${rss[$n:import]}" -v r="${recordBytes[$n]}" -v t="$threads" 'BEGIN {
        limit = 1.3 * r / 1048576 + 32 + 2 * t
        printf "  import peak memory at %d lines: %.1f MiB for %.1f MiB of records (at most %.1f)\n",
            n, m / 1024, r / 1048576, limit }'
done
