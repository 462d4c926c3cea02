#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them and rewrites bench/README.md.
#
#   bench/report.sh [build-dir]
#
# build-dir defaults to build-bench in the source tree (or $BENCH_BUILD_DIR).
# BENCH_REPETITIONS (default 5), BENCH_KEYGEN_SECONDS (least time of one
# repetition of key generation, default 4) and BENCH_JOBS (default 4) tune
# the run and the build. The repetitions of each binary run interleaved in
# random order, so a burst of other load spreads over ours and the baseline
# alike instead of landing on one of them. The whole run takes about five
# minutes; the 100 MB databases of the record-file benchmark are made under
# $TMPDIR and removed afterwards.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(dirname "$bench_dir")
build=${1:-${BENCH_BUILD_DIR:-$src/build-bench}}
repetitions=${BENCH_REPETITIONS:-5}
jobs=${BENCH_JOBS:-4}
keygen_seconds=${BENCH_KEYGEN_SECONDS:-4}
targets=(bench_db_file bench_pki_key bench_pki_x509)

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DROZI_BUILD_TESTS=OFF \
      -DROZI_BUILD_BENCH=ON -DROZI_SANITIZE=OFF -DROZI_FUZZ=OFF
if grep -q '^benchmark_DIR:PATH=.*NOTFOUND' "$build/CMakeCache.txt"; then
    echo "report.sh: Google Benchmark is not installed (Debian: apt-get install libbenchmark-dev)" >&2
    exit 1
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
compiler_version=$("$compiler" --version | awk 'NR == 1')
revision=$(git -C "$src" describe --always --dirty 2>/dev/null || echo unknown)

results="$build/bench-results"
rm -rf "$results"
mkdir -p "$results"

# The load left by the build should not count: give it a moment to settle.
sleep "${BENCH_SETTLE:-10}"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
run() {
    local target=$1 out=$2
    shift 2
    echo "== $out"
    "$build/bench/$target" --benchmark_repetitions="$repetitions" \
        --benchmark_display_aggregates_only=true --benchmark_enable_random_interleaving=true \
        --benchmark_out="$results/$out.json" --benchmark_out_format=json "$@"
}
run bench_db_file bench_db_file
run bench_pki_key bench_pki_key --benchmark_filter='-^BM_Generate'
# A key takes a random number of tries to find its primes: each repetition
# needs many keys before its mean says anything.
run bench_pki_key bench_pki_key-generate --benchmark_filter='^BM_Generate' \
    --benchmark_min_time="$keygen_seconds"
run bench_pki_x509 bench_pki_x509
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
finished=$(date -u '+%H:%M UTC')

python3 "$bench_dir/render_report.py" --out "$bench_dir/README.md" \
    --started "$started" --finished "$finished" --nproc "$(nproc)" \
    --load-start "$load_start" --load-end "$load_end" --revision "$revision" \
    --build-type Release --compiler "$compiler_version" --repetitions "$repetitions" \
    --keygen-seconds "$keygen_seconds" \
    "$results"/*.json
echo "Wrote $bench_dir/README.md (load average at the start: $load_start)"
