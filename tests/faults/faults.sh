#!/usr/bin/env bash
# Faults a user meets, run against the built program: it is killed outright at random moments,
# the file system fills up, the file size limit is reached. After each, every output file must
# be the whole old or the whole new version, and no temporary file may remain.
#
#   faults.sh CASE PROGRAM GEN_FOODS
#
# CASE: kill-import | kill-export | full-file-system | file-size-limit | address-space-limit. Exits 0 when the case
# holds, 1 when it does not, 77 (skipped) when the machine cannot run it. ROUNDS sets the kill
# rounds (default 20).
set -euo pipefail
export LC_ALL=C

case_name=$1 program=$2 gen=$3
rounds=${ROUNDS:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The bytes of file that tell its version: a database without its three dates (bytes 36 to 47,
# the time it was made), any other file whole.
content() {
    case $1 in
    *.pdb | *.pdb.tmp-*) head -c 36 "$1" && tail -c +49 "$1" ;;
    *) cat "$1" ;;
    esac
}

# Checksums of the files in DIR, one "sum size<TAB>name" line each, sorted by name.
sums() {
    (cd "$1" && find . -maxdepth 1 -type f -printf '%f\n' | sort | while IFS= read -r f; do
        printf '%s\t%s\n' "$(content "$f" | cksum | cut -d' ' -f1,2)" "$f"
    done)
}

# check_whole DIR OLD_SUMS NEW_SUMS: every file in DIR is, byte for byte, the file of that name
# in the old or in the new set, and no other file is there.
#
# One exception is counted in complete_leftovers instead of failing at once. A finished file that
# replaces an existing one must take a temporary name for the moment between its link into the
# directory and its rename over the target: Linux cannot link a file over an existing name. A
# SIGKILL landing in those few microseconds leaves that name behind, holding the whole new file.
# Under load the gap widens (the process may be preempted right after the link), so kill_rounds
# allows up to three such leftovers per run. A partial file fails at once, and a temporary named
# before its flush would show up in most rounds. That the name comes only after the flush and
# right before the rename is pinned by the durability test of the app tests.
complete_leftovers=0
check_whole() {
    local dir=$1 old=$2 new=$3 line name
    while IFS= read -r line; do
        name=${line#*$'\t'}
        if [[ $name == *.tmp-???????? ]] &&
            grep -qxF "${line%%$'\t'*}"$'\t'"${name%.tmp-*}" "$new"; then
            complete_leftovers=$((complete_leftovers + 1))
            echo "round ${round:-?}: $name holds the whole new ${name%.tmp-*}"
            continue
        fi
        if ! grep -qxF "$line" "$old" && ! grep -qxF "$line" "$new"; then
            if grep -qF "$(printf '\t%s' "$name")" "$old" "$new"; then
                fail "$name is neither the whole old nor the whole new file"
            fi
            fail "$name was left behind"
        fi
    done < <(sums "$dir")
}

# The seconds a command takes, as a decimal number.
time_of() {
    local t0=$EPOCHREALTIME
    "$@" >/dev/null
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}

# kill_rounds DIR SETUP DURATION ARGS...: ROUNDS times, lays the old files out with SETUP, runs
# the program with ARGS in DIR and kills it with SIGKILL after a random part of DURATION (up to
# 1.2 times it, so that some rounds finish).
kill_rounds() {
    local dir=$1 setup=$2 duration=$3 delay pid killed=0
    shift 3
    for ((round = 1; round <= rounds; round++)); do
        "$setup" "$dir"
        delay=$(awk -v d="$duration" -v r="$RANDOM" 'BEGIN { printf "%.3f", d * 1.2 * r / 32767 }')
        (cd "$dir" && exec "$program" "$@" >/dev/null) &
        pid=$!
        sleep "$delay"
        if kill -KILL "$pid" 2>/dev/null; then
            killed=$((killed + 1))
        fi
        wait "$pid" 2>/dev/null || true
        check_whole "$dir" "$work/old.sums" "$work/new.sums"
    done
    [ "$complete_leftovers" -le 3 ] ||
        fail "$complete_leftovers temporary files left behind in $rounds rounds"
    echo "$rounds rounds, $killed killed while running: every file whole," \
        "$complete_leftovers complete temporary file(s) left."
}

case $case_name in
kill-import)
    # Old databases from one food list, new ones from another with the same groups.
    "$gen" 100000 32 --seed 7 -o "$work/old.csv"
    "$gen" 200000 32 --seed 8 -o "$work/new.csv"
    mkdir "$work/old" "$work/new" "$work/run"
    (cd "$work/old" && "$program" -i ../old.csv >/dev/null && rm -f ../old.csv)
    cp "$work/new.csv" "$work/old/foods.csv"
    cp "$work/new.csv" "$work/new/foods.csv"
    duration=$(cd "$work/new" && time_of "$program" -i foods.csv)
    sums "$work/old" >"$work/old.sums"
    sums "$work/new" >"$work/new.sums"
    lay_out() { rm -rf "$1" && cp -a "$work/old" "$1"; }
    kill_rounds "$work/run" lay_out "$duration" -i foods.csv
    ;;
kill-export)
    # One large database (65535 records); the old CSV is another export.
    "$gen" 65535 1 --seed 3 -o "$work/big.csv"
    "$gen" 1000 1 --seed 4 -o "$work/small.csv"
    mkdir "$work/old" "$work/new" "$work/run"
    (cd "$work/new" && "$program" -i ../big.csv >/dev/null && mv Nutrova_*.pdb foods.pdb)
    (cd "$work/old" && "$program" -i ../small.csv >/dev/null && mv Nutrova_*.pdb foods.pdb &&
        "$program" -e foods.pdb >/dev/null && cp ../new/foods.pdb foods.pdb)
    duration=$(cd "$work/new" && time_of "$program" -e foods.pdb)
    sums "$work/old" >"$work/old.sums"
    sums "$work/new" >"$work/new.sums"
    lay_out() { rm -rf "$1" && cp -a "$work/old" "$1"; }
    kill_rounds "$work/run" lay_out "$duration" -e foods.pdb
    ;;
full-file-system | file-size-limit)
    # Old files: the small databases of an earlier import, a large database to export and the old
    # CSV beside it. The new ones would all be far larger than the room left.
    "$gen" 20000 4 --seed 5 -o "$work/foods.csv"
    "$gen" 200 4 --seed 6 -o "$work/small.csv"
    mkdir "$work/old" "$work/big"
    (cd "$work/big" && "$program" -i ../foods.csv >/dev/null)
    (cd "$work/old" && "$program" -i ../small.csv >/dev/null &&
        cp "$(ls "$work"/big/Nutrova_*.pdb | head -n 1)" big.pdb && echo "old csv" >big.csv)
    run_args=(-i "$work/foods.csv" -e big.pdb)
    mkdir "$work/run"
    if [ "$case_name" = full-file-system ]; then
        if ! unshare -rm true 2>/dev/null; then
            echo "unshare -rm is not available here: the full file system was not tried."
            exit 77
        fi
        # A 2 MiB file system in a private mount namespace, filled up but for 16 KiB: enough for
        # a temporary file to start, not to finish.
        unshare -rm bash -euo pipefail -c '
            work=$1 program=$2
            shift 2
            mount -t tmpfs -o size=2m nutrova-faults "$work/run"
            cp -a "$work/old/." "$work/run/"
            cd "$work/run"
            head -c 4M /dev/zero >filler 2>/dev/null || true
            truncate -s -16K filler
            status=0
            "$program" "$@" >"$work/run.out" || status=$?
            rm filler
            mkdir "$work/after"
            cp -a . "$work/after/"
            # Every file refused: the run failed, and says so.
            [ "$status" -eq 1 ] || exit 100
        ' bash "$work" "$program" "${run_args[@]}" || fail "the run ended with status other than 1"
        after=$work/after
    else
        status=0
        (cd "$work/run" && cp -a "$work/old/." . && ulimit -f 64 &&
            exec "$program" "${run_args[@]}") >"$work/run.out" || status=$?
        [ "$status" -eq 1 ] || fail "the run under ulimit -f ended with status $status, not 1"
        after=$work/run
    fi
    refused=$(grep -c "^Error - unable to write file" "$work/run.out" || true)
    # Four databases and the CSV file.
    [ "$refused" -eq 5 ] || fail "expected 5 refused files: $(cat "$work/run.out")"
    [ "$(cd "$after" && ls)" = "$(cd "$work/old" && ls)" ] ||
        fail "files left behind or lost: $(cd "$after" && ls | tr '\n' ' ')"
    for f in "$work/old"/*; do
        cmp -s "$f" "$after/$(basename "$f")" || fail "$(basename "$f") changed"
    done
    echo "$case_name: $refused files refused, every old file byte for byte intact, no temporary file."
    ;;
address-space-limit)
    # Memory runs out at a different place under each limit: while lines are read, while
    # databases fill or grow, while they are written. Every run either ends normally or through
    # the fatal path, and leaves whole files and no temporary file.
    if ! (ulimit -v 100000 && exec "$program" >/dev/null 2>&1); then
        echo "the program cannot start under an address-space limit (a sanitizer build?): not tried."
        exit 77
    fi
    "$gen" 100000 100 --seed 11 -o "$work/foods.csv"
    "$gen" 2000 100 --seed 12 -o "$work/small.csv"
    mkdir "$work/old" "$work/new" "$work/run"
    (cd "$work/old" && "$program" -i ../small.csv >/dev/null && cp ../foods.csv .)
    (cd "$work/new" && cp ../foods.csv . && "$program" -i foods.csv >/dev/null)
    sums "$work/old" >"$work/old.sums"
    sums "$work/new" >"$work/new.sums"
    fatal=0
    for limit in 16000 20000 24000 28000 32000 40000 64000; do
        rm -rf "$work/run" && cp -a "$work/old" "$work/run"
        status=0
        (cd "$work/run" && ulimit -v "$limit" && exec "$program" -i foods.csv) \
            >"$work/run.out" 2>/dev/null || status=$?
        case $status in
        0) ;;
        3)
            fatal=$((fatal + 1))
            tail -n 1 "$work/run.out" | grep -qE '^(Out of memory in |Error -2003 )' ||
                fail "limit $limit: not the fatal out-of-memory end: $(tail -n 1 "$work/run.out")"
            ;;
        *) fail "limit $limit KiB: ended with status $status" ;;
        esac
        check_whole "$work/run" "$work/old.sums" "$work/new.sums"
    done
    [ "$fatal" -gt 0 ] || fail "no limit was small enough to run out of memory"
    [ "$complete_leftovers" -eq 0 ] || fail "a temporary file was left behind"
    echo "Address-space limits: $fatal run(s) ended through the fatal path, files whole, no temporary file."
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
