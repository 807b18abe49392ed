#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and UndefinedBehaviorSanitizer
# on) into build-fuzz and runs each of them for SECONDS seconds, all at once, each on a scratch
# copy of its seed corpus and regression inputs, so the committed corpus stays as it is. Prints
# per target the executions, the coverage reached (cov: edges, ft: features) and any crash, and
# exits non-zero when a target found one. Crash inputs are left in build-fuzz/artifacts/<target>.
#
#     fuzz/run.sh SECONDS [TARGET...]
set -euo pipefail

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
    echo "usage: $0 SECONDS [TARGET...]" >&2
    exit 2
fi
seconds=$1
shift
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$fuzz_dir")
build=$root/build-fuzz
all=(fuzz_csv_line fuzz_sheet_line fuzz_import fuzz_pdb_export fuzz_rstore_load fuzz_rstore_ops)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

# Inputs longer than this are of no more use than shorter ones: a line is cut at 1023 characters,
# a sheet record has no limit but one of a few times its longest texts covers every path, and the
# other inputs describe whole files or operation sequences (a database needs the most).
max_len() {
    case $1 in
        fuzz_csv_line) echo 1100 ;;
        fuzz_sheet_line) echo 3000 ;;
        fuzz_rstore_ops) echo 4096 ;;
        # Room for a full record list (65535 entries of 8 bytes) and records behind it: the
        # files whose overlapping records add up to gigabytes.
        fuzz_pdb_export) echo 720000 ;;
        *) echo 16384 ;;
    esac
}

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags" \
    -DNUTROVADB_BUILD_FUZZ=ON -DNUTROVADB_FUZZ=ON -DNUTROVADB_BUILD_TESTS=OFF \
    -DNUTROVADB_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The targets change into a temporary directory of their own, so every path given is absolute.
pids=()
for target in "${targets[@]}"; do
    work=$build/runs/$target
    rm -rf "$work" "$build/artifacts/$target"
    mkdir -p "$work/corpus" "$build/artifacts/$target"
    for seeds in "$fuzz_dir/corpus/$target" "$fuzz_dir/regressions/$target"; do
        if [ -d "$seeds" ]; then
            find "$seeds" -type f ! -name '.*' -exec cp {} "$work/corpus/" \;
        fi
    done
    (cd "$work" && exec "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 \
        -max_len="$(max_len "$target")" -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target/" "$work/corpus" >log 2>&1) &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    wait "${pids[$i]}" || true
done
for target in "${targets[@]}"; do
    log=$build/runs/$target/log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    crashes=$(find "$build/artifacts/$target" -type f | wc -l)
    printf '%-18s %6ss  executions %-10s cov %-6s ft %-7s crashes %s\n' "$target" "$seconds" \
        "${runs:-?}" "${cov:-?}" "${ft:-?}" "$crashes"
    if [ "$crashes" -gt 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|fuzz check failed' "$log"; then
        status=1
        grep -E 'fuzz check failed|ERROR:|SUMMARY:|runtime error' "$log" | head -n 5 | sed 's/^/    /'
        find "$build/artifacts/$target" -type f | sed 's/^/    input: /'
    fi
done
exit $status
