#!/usr/bin/env bash
# Kills a database writer many more times than CI does (see tst_db_crash).
#
#   tests/lib/recordfile/crash_soak.sh [runs-per-round] [rounds] [build-dir]
#
# Each round runs tst_db_crash with its own seed; the seed of a failing
# round is printed, so the failure can be replayed with
#   ROZI_CRASH_SEED=<seed> ROZI_CRASH_RUNS=<runs> <build-dir>/tests/tst_db_crash
# The database lives under $TMPDIR (a real disk is better than tmpfs: the
# writer syncs, and the timing of a kill should look like the real thing).
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
runs=${1:-200}
rounds=${2:-5}
build=${3:-$src/build}
binary="$build/tests/tst_db_crash"
if [ ! -x "$binary" ]; then
    echo "crash_soak.sh: $binary not built (cmake --build $build --target tst_db_crash)" >&2
    exit 1
fi

failed=0
for ((round = 1; round <= rounds; round++)); do
    seed=$(( (RANDOM << 15 | RANDOM) ))
    echo "== round $round/$rounds: $runs kills, seed $seed"
    log=$(mktemp)
    status=0
    ROZI_CRASH_SEED=$seed ROZI_CRASH_RUNS=$runs "$binary" killedWriterLosesNothing >"$log" 2>&1 || status=$?
    grep -E 'QINFO|FAIL|Loc:|Totals' "$log" || true
    rm -f "$log"
    if [ "$status" != 0 ]; then
        echo "!! round $round failed; replay with ROZI_CRASH_SEED=$seed ROZI_CRASH_RUNS=$runs $binary" >&2
        failed=$((failed + 1))
    fi
done
echo "$failed of $rounds rounds failed"
[ "$failed" = 0 ]
