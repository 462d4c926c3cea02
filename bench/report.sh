#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them and rewrites bench/README.md.
#
#   bench/report.sh [--update] [build-dir] [benchmark...]
#
# build-dir defaults to build-bench in the source tree (or $BENCH_BUILD_DIR).
# Without benchmarks named it runs them all and rewrites bench/README.md.
# Naming benchmarks (bench_db_crl, bench_import, ...) runs only those and
# writes their report to <build-dir>/bench-results/README.md, leaving
# bench/README.md alone; with --update it rewrites their sections in
# bench/README.md instead and keeps the others as they are. BENCH_OUT names
# another file for any form.
#
# BENCH_REPETITIONS (default 5) sets the repetitions of the record file, key
# and certificate benchmarks, BENCH_LIST_REPETITIONS (default 3) those of the
# list benchmarks and of the single actions, whose single passes take
# seconds each (the certificate list sets three itself),
# BENCH_IMPORT_REPETITIONS (default 1) those of the import, whose passes
# into a database of 100,000 certificates take minutes while every new name
# walks the file. BENCH_ACTIONS_REPETITIONS (default 1) runs the batch
# delete and undelete through the main window that many times, at the sizes
# in BENCH_ACTIONS_SIZES (default 1000 10000 100000). BENCH_KEYGEN_SECONDS
# (least time of one repetition of key generation, default 4) and
# BENCH_JOBS (default 4) tune the run and the build. The repetitions of each
# Google Benchmark binary run interleaved in random order, so a burst of
# other load spreads over ours and the baseline alike instead of landing on
# one of them.
#
# The whole run takes about half an hour on an 8-core machine once the
# fixtures exist. The first run takes a quarter of an hour or so longer: it
# makes fixtures under $TMPDIR and keeps them for later runs
# (/tmp/rozi_bench_*): bench_db_x509 its 100,000-certificate database
# (several minutes), bench_db_x509super its two databases with keys (a few
# minutes), bench_list_views its database, bundle and revocation list (a few
# minutes), bench_actions_batch and bench_actions_single their databases of
# 1,000 to 100,000 certificates (minutes each at 100,000). The other
# fixtures (the 100 MB databases of the record-file benchmark, the
# revocation list's and the import's databases, the PKCS#12 files) are made
# under $TMPDIR by each run and removed afterwards.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(dirname "$bench_dir")
all_targets=(bench_db_file bench_pki_key bench_pki_x509 bench_db_base bench_db_key bench_db_crl
             bench_db_x509 bench_db_x509super bench_import bench_list_views bench_pkcs12
             bench_actions_batch bench_actions_single bench_key_refusal bench_page_refusal)
update=
if [[ ${1:-} == --update ]]; then
    update=--update
    shift
fi
build=
if [[ $# -gt 0 && $1 != bench_* ]]; then
    build=$1
    shift
fi
build=${build:-${BENCH_BUILD_DIR:-$src/build-bench}}
repetitions=${BENCH_REPETITIONS:-5}
list_repetitions=${BENCH_LIST_REPETITIONS:-3}
import_repetitions=${BENCH_IMPORT_REPETITIONS:-1}
actions_repetitions=${BENCH_ACTIONS_REPETITIONS:-1}
read -r -a actions_sizes <<< "${BENCH_ACTIONS_SIZES:-1000 10000 100000}"
jobs=${BENCH_JOBS:-4}
keygen_seconds=${BENCH_KEYGEN_SECONDS:-4}
partial=()
out=${BENCH_OUT:-$bench_dir/README.md}
if [[ $# -gt 0 ]]; then
    for t in "$@"; do
        if [[ " ${all_targets[*]} " != *" $t "* ]]; then
            echo "report.sh: no benchmark $t (there are: ${all_targets[*]})" >&2
            exit 2
        fi
    done
    targets=("$@")
    if [[ -n $update ]]; then
        partial=(--update)
    else
        partial=(--partial)
        out=${BENCH_OUT:-$build/bench-results/README.md}
    fi
else
    targets=("${all_targets[@]}")
fi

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
# run <binary> <result name> <repetitions> [benchmark flags...]
run() {
    local target=$1 name=$2 reps=$3
    shift 3
    echo "== $name"
    "$build/bench/$target" --benchmark_repetitions="$reps" \
        --benchmark_display_aggregates_only=true --benchmark_enable_random_interleaving=true \
        --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@"
}
# note <binary> <started> <load at the start> <what the repetitions were>:
# when and under what load the binary ran, for its section.
note() {
    python3 -c 'import json, sys
keys = ("binary", "started", "finished", "load_start", "load_end", "repetitions")
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(dict(zip(keys, sys.argv[2:])), f)' "$results/$1.run.json" "$1" "$2" \
        "$(date -u '+%Y-%m-%d %H:%M UTC')" "$3" "$(cut -d' ' -f1-3 /proc/loadavg)" "$4"
}
for target in "${targets[@]}"; do
    target_started=$(date -u '+%Y-%m-%d %H:%M UTC')
    target_load=$(cut -d' ' -f1-3 /proc/loadavg)
    case $target in
    bench_pki_key)
        run bench_pki_key bench_pki_key "$repetitions" --benchmark_filter='-^BM_Generate'
        # A key takes a random number of tries to find its primes: each
        # repetition needs many keys before its mean says anything.
        run bench_pki_key bench_pki_key-generate "$repetitions" --benchmark_filter='^BM_Generate' \
            --benchmark_min_time="$keygen_seconds"
        reps="$repetitions repetitions"
        ;;
    bench_db_file | bench_pki_x509 | bench_key_refusal | bench_page_refusal)
        run "$target" "$target" "$repetitions"
        reps="$repetitions repetitions"
        ;;
    bench_import)
        run "$target" "$target" "$import_repetitions"
        reps="$import_repetitions repetition(s)"
        ;;
    bench_pkcs12)
        # Prints a line per file; each read takes seconds.
        echo "== $target"
        "$build/bench/$target" | tee "$results/$target.txt"
        reps="one read per file"
        ;;
    bench_actions_batch)
        # Prints a line per size; the databases are copied for every run.
        echo "== $target"
        for ((i = 0; i < actions_repetitions; i++)); do
            "$build/bench/$target" "${actions_sizes[@]}" | tee -a "$results/$target.txt"
        done
        reps="$actions_repetitions run(s) per size"
        ;;
    *)
        # The list benchmarks and the single actions fix their own
        # iterations (seeded keys, one pass over a large database):
        # repetitions are what is left to set.
        run "$target" "$target" "$list_repetitions"
        reps="$list_repetitions repetitions"
        ;;
    esac
    note "$target" "$target_started" "$target_load" "$reps"
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
finished=$(date -u '+%H:%M UTC')
shopt -s nullglob
# The Google Benchmark results, what the other programs printed, and when
# each binary ran.
result_files=("$results"/*.json "$results"/*.txt)

python3 "$bench_dir/render_report.py" --out "$out" "${partial[@]}" \
    --started "$started" --finished "$finished" --nproc "$(nproc)" \
    --load-start "$load_start" --load-end "$load_end" --revision "$revision" \
    --build-type Release --compiler "$compiler_version" \
    --repetitions "$repetitions" --list-repetitions "$list_repetitions" \
    --import-repetitions "$import_repetitions" \
    --keygen-seconds "$keygen_seconds" \
    "${result_files[@]}"
echo "Wrote $out (load average at the start: $load_start)"
