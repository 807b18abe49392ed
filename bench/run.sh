#!/usr/bin/env bash
# Times the import and the export of generated food lists against the I/O floor, and the import of
# a list in the sheet form against the same list in the handheld form.
#
#   bench/run.sh [BUILD_DIR [BASELINE_BUILD_DIR]]   (default: build, from `cmake --workflow --preset test`)
#
# For each size it generates a food list (bench/gen_foods), imports it once to learn what the
# import writes, exports every database it made once, and then times, in alternating runs, the
# import against the floor for the same bytes (bench/floor: read the CSV, find line ends, write
# as many bytes into as many files as the import wrote, each flushed to disk on a thread of its
# own as soon as it is written, renamed into place once flushed, the directory flushed once) and
# the export of all databases in one run against its floor (read the databases, write as many
# bytes into as many files as the export wrote, as durably). At the largest size the import and
# the export also run on one core (taskset -c 0), the path a machine without threads takes, and
# when a baseline build is given its NutrovaDb too, alternating with this one, so that the
# one-core runs of two builds are compared under the same load. Then
# the same for the export of the databases of a list of MANY lines in its own number of groups.
# Last, the import of a list in the sheet form (gen_foods --form sheet --accents) against the
# equivalent list in the handheld form, when the program reads the sheet form (-c sheet); both
# must give the same databases.
#
# Each figure is the median of RUNS runs, with the lowest and highest in brackets: wall time,
# CPU time (user + system) and peak resident memory from /usr/bin/time -v. "x floor" is each
# run's wall time over the floor's in the same round (they alternate, so both meet the same load
# on a shared machine): the median and the range of those ratios.
#
# Environment: SIZES (line counts, default "10000 100000 1000000"), FOOD_GROUPS (food groups,
# default 32), RUNS (default 5), SEED (default 1), MANY (lines and groups of the many-databases
# export, default "100000 20"; empty skips it), SHEET_LINES (lines of the sheet-form comparison,
# default the largest size; 0 skips it), ONE_CORE (0 skips the one-core runs). Everything happens
# in a temporary directory that is removed at the end. Needs /usr/bin/time (Debian package
# "time") and, for the one-core runs, taskset (util-linux).
set -euo pipefail
export LC_ALL=C

build=${1:-build}
baseline=${2:-}
sizes=${SIZES:-10000 100000 1000000}
groups=${FOOD_GROUPS:-32}
runs=${RUNS:-5}
seed=${SEED:-1}
many=${MANY-100000 20}
largest=${sizes##* }
sheetLines=${SHEET_LINES:-$largest}
oneCore=${ONE_CORE:-1}

build=$(cd "$build" && pwd)
program=$build/NutrovaDb
if [ -n "$baseline" ]; then
    baseline=$(cd "$baseline" && pwd)/NutrovaDb
    [ -x "$baseline" ] || { echo "run.sh: $baseline is missing" >&2; exit 1; }
fi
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
if [ "$oneCore" != 0 ] && ! command -v taskset >/dev/null; then
    echo "run.sh: taskset is missing: the one-core runs are left out" >&2
    oneCore=0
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

# stats VALUE...: "median lowest highest".
stats() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              print m, v[1], v[NR] }'
}

# Samples: sample[KEY:STEP] holds "wall cpu rss;" per run, in run order.
declare -A sample csvBytes recordBytes lineCount
# Figures: wall/cpu/rss[KEY:STEP] "median lowest highest"; ratio[KEY:STEP] the same of the ratios
# of each run's wall time to its floor's.
declare -A wall cpu rss ratio

# column KEY STEP FIELD: the samples' values of field 1 (wall), 2 (cpu) or 3 (rss), one a line.
column() {
    tr ';' '\n' <<<"${sample[$1:$2]}" | awk -v f="$3" 'NF { print $f }'
}

summarize() {
    local key=$1 step=$2
    wall[$key:$step]=$(stats $(column "$key" "$step" 1))
    cpu[$key:$step]=$(stats $(column "$key" "$step" 2))
    rss[$key:$step]=$(stats $(column "$key" "$step" 3))
}

# summarizeRatio KEY STEP FLOOR [NAME]: the ratios of the step's runs to the floor's (or another
# step's), run by run, kept as ratio[KEY:NAME], by default ratio[KEY:STEP].
summarizeRatio() {
    local key=$1 step=$2 ref=$3 name=${4:-$2}
    ratio[$key:$name]=$(stats $(paste <(column "$key" "$step" 1) <(column "$key" "$ref" 1) |
        awk '{ printf "%.6f\n", $1 / $2 }'))
}

# benchCase KEY LINES GROUPS ONE_CORE: generates the list, checks the import and the export, times
# them and their floors.
benchCase() {
    local key=$1 n=$2 g=$3 single=$4 dir=$work/$1
    mkdir "$dir"
    cd "$dir"
    "$gen" "$n" "$g" --seed "$seed" -o foods.csv
    csvBytes[$key]=$(stat -c %s foods.csv)
    lineCount[$key]=$n

    # One import and one export to check the work and learn the bytes each writes.
    "$program" -i foods.csv >import.log
    grep -q "^Processed $n record(s) from foods.csv$" import.log || {
        cat import.log >&2
        die "the import of $n lines failed"
    }
    local pdbs=(Nutrova_*.pdb) floorImport=(--read foods.csv) floorExport=() exportArgs=()
    local pdbTotal=0 k=0 pdb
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
    local exported
    exported=$(cat Nutrova_*.csv | wc -l)
    [ "$exported" -eq "$n" ] || die "the export of $n lines wrote $exported lines"
    # Each database file is an 80-byte frame plus 8 bytes of record list per record.
    recordBytes[$key]=$((pdbTotal - 80 * ${#pdbs[@]} - 8 * n))

    local r
    for ((r = 0; r < runs; r++)); do
        sample[$key:import]+="$(measure import.log "$program" -i foods.csv);"
        sample[$key:floor-i]+="$(measure floor.log "$floor" "${floorImport[@]}");"
        if [ "$single" = 1 ]; then
            sample[$key:import-1]+="$(measure import.log taskset -c 0 "$program" -i foods.csv);"
            if [ -n "$baseline" ]; then
                sample[$key:import-b]+="$(measure import.log taskset -c 0 "$baseline" -i foods.csv);"
            fi
        fi
    done
    for ((r = 0; r < runs; r++)); do
        sample[$key:export]+="$(measure export.log "$program" "${exportArgs[@]}");"
        sample[$key:floor-e]+="$(measure floor.log "$floor" "${floorExport[@]}");"
        if [ "$single" = 1 ]; then
            sample[$key:export-1]+="$(measure export.log taskset -c 0 "$program" "${exportArgs[@]}");"
            if [ -n "$baseline" ]; then
                sample[$key:export-b]+="$(measure export.log taskset -c 0 "$baseline" "${exportArgs[@]}");"
            fi
        fi
    done
    local step
    for step in import floor-i export floor-e; do
        summarize "$key" "$step"
    done
    summarizeRatio "$key" import floor-i
    summarizeRatio "$key" export floor-e
    if [ "$single" = 1 ]; then
        summarize "$key" import-1
        summarize "$key" export-1
        summarizeRatio "$key" import-1 floor-i
        summarizeRatio "$key" export-1 floor-e
        if [ -n "$baseline" ]; then
            summarize "$key" import-b
            summarize "$key" export-b
            summarizeRatio "$key" import-b floor-i
            summarizeRatio "$key" export-b floor-e
            summarizeRatio "$key" import-1 import-b import-1/b
            summarizeRatio "$key" export-1 export-b export-1/b
        fi
    fi
    cd "$work"
    rm -rf "$dir"
}

# sheetCase LINES GROUPS: the import of the sheet form against the handheld form of the same foods;
# sets sheetDone to 1, or says why not when the program does not read the sheet form.
sheetCase() {
    local n=$1 g=$2 dir=$work/sheet
    mkdir -p "$dir/handheld" "$dir/sheet"
    cd "$dir"
    "$gen" "$n" "$g" --seed "$seed" --accents -o handheld/foods.csv
    "$gen" "$n" "$g" --seed "$seed" --accents --form sheet -o sheet/foods.csv
    csvBytes[handheld]=$(stat -c %s handheld/foods.csv)
    csvBytes[sheet]=$(stat -c %s sheet/foods.csv)
    (cd handheld && "$program" -i foods.csv >import.log) || die "the handheld import failed"
    if ! (cd sheet && "$program" -c sheet -i foods.csv >import.log 2>&1) ||
        ! grep -q '^Processed [0-9]* record(s) from foods.csv$' sheet/import.log; then
        sheetSkipped="this NutrovaDb does not import it (-c sheet -i: $(head -n 1 sheet/import.log))"
        cd "$work"
        return 0
    fi
    # The same foods must give the same databases, dates in the header aside.
    local pdb same=yes
    for pdb in handheld/Nutrova_*.pdb; do
        cmp -s -i 78 "$pdb" "sheet/${pdb#handheld/}" || same="no: ${pdb#handheld/} differs"
    done
    [ "$(ls handheld/Nutrova_*.pdb | wc -l)" -eq "$(ls sheet/Nutrova_*.pdb | wc -l)" ] ||
        same="no: another number of databases"
    sheetSame=$same
    local r
    for ((r = 0; r < runs; r++)); do
        sample[sheet:handheld]+="$(cd handheld && measure import.log "$program" -i foods.csv);"
        sample[sheet:sheet]+="$(cd sheet && measure import.log "$program" -c sheet -i foods.csv);"
    done
    summarize sheet handheld
    summarize sheet sheet
    summarizeRatio sheet sheet handheld
    sheetDone=1
    cd "$work"
    rm -rf "$dir"
}

keys=()
for n in $sizes; do
    single=0
    [ "$n" = "$largest" ] && [ "$oneCore" != 0 ] && single=1
    benchCase "n$n" "$n" "$groups" "$single"
    keys+=("n$n")
done
if [ -n "$many" ]; then
    read -r manyLines manyGroups <<<"$many"
    benchCase many "$manyLines" "$manyGroups" 0
fi
sheetDone=0
sheetSame=
sheetSkipped=
if [ "$sheetLines" != 0 ]; then
    sheetCase "$sheetLines" "$groups"
fi

# row KEY STEP LABEL PREVIOUS_KEY: one line of the table.
row() {
    local key=$1 step=$2 label=$3 prev=$4
    awk -v label="$label" -v step="$step" -v bytes="${csvBytes[$key]}" -v n="${lineCount[$key]}" \
        -v w="${wall[$key:$step]}" -v c="${cpu[$key:$step]}" -v m="${rss[$key:$step]}" \
        -v x="${ratio[$key:$step]:-}" -v p="${prev:+${wall[$prev:$step]}}" 'BEGIN {
            split(w, W, " "); split(c, C, " "); split(m, M, " "); split(x, X, " "); split(p, P, " ")
            printf "%-11s %-8s %8.4f (%.4f-%.4f) %6.2f %8.1f %7.1f %10.0f %s %7s\n", label, step,
                W[1], W[2], W[3], C[1], M[1] / 1024, bytes / 1e6 / W[1], n / W[1],
                x == "" ? sprintf("%-17s", "-") : sprintf("%5.2f (%.2f-%.2f)", X[1], X[2], X[3]),
                p == "" ? "-" : sprintf("%.2f", W[1] / P[1])
        }'
}

header() {
    printf '%-11s %-8s %-24s %6s %8s %7s %10s %-17s %7s\n' list step "wall s (lowest-highest)" \
        "CPU s" "peak MiB" "MB/s" "records/s" "x floor (range)" growth
}

echo "NutrovaDb benchmark: $(nproc) cores, median of $runs runs (lowest-highest)"
echo "x floor: each run's wall time over its floor's; growth: median wall time over the previous size's"
header
prev=
for key in "${keys[@]}"; do
    n=${lineCount[$key]}
    for step in import floor-i import-1 import-b export floor-e export-1 export-b; do
        [ -n "${wall[$key:$step]:-}" ] || continue
        p=$prev
        case $step in *-1 | *-b) p= ;; esac
        row "$key" "$step" "$n/$groups" "$p"
    done
    prev=$key
done
if [ -n "$many" ]; then
    for step in import floor-i export floor-e; do
        row many "$step" "$manyLines/$manyGroups" ""
    done
fi
echo "(import-1, export-1: on one core, taskset -c 0; their x floor is against the floor on every core)"
if [ -n "$baseline" ]; then
    echo "(import-b, export-b: the baseline build, $baseline, on one core)"
fi

if [ -n "$sheetSkipped" ]; then
    echo
    echo "Sheet form against handheld form: skipped, $sheetSkipped"
fi
if [ "$sheetDone" = 1 ]; then
    echo
    echo "Sheet form against handheld form: $sheetLines foods in $groups groups, accented names" \
        "($((csvBytes[handheld] / 1000)) kB handheld, $((csvBytes[sheet] / 1000)) kB sheet);" \
        "same databases: $sheetSame"
    printf '%-8s %-24s %6s %-19s %-17s\n' form "wall s (lowest-highest)" "CPU s" \
        "peak MiB (range)" "x handheld (range)"
    for form in handheld sheet; do
        awk -v form="$form" -v w="${wall[sheet:$form]}" -v c="${cpu[sheet:$form]}" \
            -v m="${rss[sheet:$form]}" -v x="${ratio[sheet:$form]:-}" 'BEGIN {
            split(w, W, " "); split(c, C, " "); split(m, M, " "); split(x, X, " ")
            printf "%-8s %8.4f (%.4f-%.4f) %6.2f %5.1f (%.1f-%.1f) %s\n", form, W[1], W[2], W[3],
                C[1], M[1] / 1024, M[2] / 1024, M[3] / 1024,
                x == "" ? "-" : sprintf("%4.2f (%.2f-%.2f)", X[1], X[2], X[3])
        }'
    done
fi

echo
echo "Targets (medians):"
key=n$largest
before=$(echo "$sizes" | awk '{ print (NF > 1) ? $(NF - 1) : "" }')
for step in import export; do
    case $step in
        import) most=1.3 ;;
        export) most=1.2 ;;
    esac
    awk -v s="$step" -v n="$largest" -v x="${ratio[$key:$step]}" -v most="$most" 'BEGIN {
        split(x, X, " ")
        printf "  %s of %d lines: %.2f x the floor, runs %.2f-%.2f (at most %.1f)\n", s, n, X[1],
            X[2], X[3], most }'
    if [ -n "$before" ]; then
        awk -v s="$step" -v a="$before" -v b="$largest" -v wa="${wall[n$before:$step]}" \
            -v wb="${wall[$key:$step]}" 'BEGIN {
            split(wa, A, " "); split(wb, B, " ")
            printf "  %s from %d to %d lines: %.2f x longer (at most %.1f)\n", s, a, b,
                B[1] / A[1], 1.1 * b / a }'
    fi
done
if [ -n "$many" ]; then
    awk -v n="$manyLines" -v g="$manyGroups" -v x="${ratio[many:export]}" 'BEGIN {
        split(x, X, " ")
        printf "  export of the %d databases of %d lines: %.2f x the floor, runs %.2f-%.2f (at most 2.0)\n",
            g, n, X[1], X[2], X[3] }'
fi
if [ -n "${wall[$key:import-1]:-}" ]; then
    for step in import export; do
        awk -v s="$step" -v n="$largest" -v w="${wall[$key:$step-1]}" \
            -v x="${ratio[$key:$step-1/b]:-}" 'BEGIN {
            split(w, W, " "); split(x, X, " ")
            printf "  %s of %d lines on one core: %.4f s, runs %.4f-%.4f", s, n, W[1], W[2], W[3]
            if (x == "") print " (no slower than the build before: give it as the baseline)"
            else printf "; %.2f x the baseline'"'"'s, runs %.2f-%.2f (at most 1.0)\n", X[1], X[2], X[3] }'
    done
fi
if [ "$sheetDone" = 1 ]; then
    awk -v n="$sheetLines" -v x="${ratio[sheet:sheet]}" -v mh="${rss[sheet:handheld]}" \
        -v ms="${rss[sheet:sheet]}" 'BEGIN {
        split(x, X, " "); split(mh, H, " "); split(ms, S, " ")
        printf "  sheet import of %d foods: %.2f x the handheld import, runs %.2f-%.2f (at most 1.3)\n",
            n, X[1], X[2], X[3]
        printf "  sheet import peak memory: %.2f x the handheld import'"'"'s (within 0.90-1.10)\n",
            S[1] / H[1] }'
fi
# The import parses on one thread per core it may run on (nproc follows taskset).
threads=$(nproc)
for n in $sizes; do
    awk -v n="$n" -v m="${rss[n$n:import]}" -v r="${recordBytes[n$n]}" -v t="$threads" 'BEGIN {
        split(m, M, " ")
        limit = 1.3 * r / 1048576 + 32 + 2 * t
        printf "  import peak memory at %d lines: %.1f MiB for %.1f MiB of records (at most %.1f)\n",
            n, M[1] / 1024, r / 1048576, limit }'
done
