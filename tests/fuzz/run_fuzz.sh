#!/usr/bin/env bash
# Runs one libFuzzer target of a ROZI_FUZZ build for a while:
#   run_fuzz.sh <build dir> <target> [seconds [libFuzzer options...]]
# (e.g. "-fork=1 -ignore_crashes=1" to go on past a known, routed fault).
# The working corpus starts from the generated seeds and grows in
# <build dir>/tests/fuzz/corpus/<target>; crashes land in
# <build dir>/tests/fuzz/artifacts/<target>/, the log in .../logs/<target>.log.
set -euo pipefail
build=$(cd "$1" && pwd)
t=$2
secs=${3:-600}
shift $(( $# < 3 ? $# : 3 ))
src=$(cd "$(dirname "$0")" && pwd)
dir=$build/tests/fuzz
mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t" "$dir/logs"
inputs=("$dir/corpus/$t" "$dir/seeds/$t")
[ -d "$src/regressions/$t" ] && inputs+=("$src/regressions/$t")
export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS="suppressions=$src/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A small quarantine: some readers allocate their whole size limit up front,
# and cycling that through the default 256 MB quarantine costs most of the
# run time in page faults.
export ASAN_OPTIONS="quarantine_size_mb=16"
exec "$dir/$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$dir/artifacts/$t/" "$@" "${inputs[@]}" \
    >"$dir/logs/$t.log" 2>&1
