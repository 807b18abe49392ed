# Shared by the test scripts in this directory, which source it: a temporary work directory
# removed on exit, failing, skipping for a missing tool, running a step with its output kept,
# and building the Debian package.

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints the reason on standard error and ends the test as failed.
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Ends the test as skipped (exit status 77) when one of the tools is not on PATH, saying what was
# not checked; when NUTROVADB_NO_SKIP is set (CI sets it), ends it as failed instead.
requireTools() {
    local unchecked=$1 tool
    shift
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "$tool not found: $unchecked"
            [ -z "${NUTROVADB_NO_SKIP:-}" ] || exit 1
            exit 77
        fi
    done
}

# Runs a command with its output in the log file given first; shows the log and fails when the
# command fails.
runLogged() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "$* failed"
    fi
}

# Builds the Debian package of build tree $2 with cpack command $1 into $work/out, without a CMake
# warning, and sets deb to the package of version $3 for this machine's architecture.
buildPackage() {
    runLogged "$work/cpack.log" "$1" -G DEB --config "$2/CPackConfig.cmake" -B "$work/out"
    if grep -E 'CMake (Warning|Error)' "$work/cpack.log" >/dev/null; then
        cat "$work/cpack.log" >&2
        fail "cpack -G DEB printed warnings"
    fi
    deb=$work/out/nutrovadb_${3}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "no package $(basename "$deb"); made: $(ls "$work/out")"
}
