#!/usr/bin/env bash
# Installs the benchmark peers, builds the benchmarks (release) and runs them,
# then writes the ratios to docs/benchmarks.md (only the sections of the
# programs that ran are replaced).
#
# Usage: scripts/bench.sh [name-regex]   (builds and runs the bench_* programs matching it)
# The programs: bench_analyze, bench_audio, bench_charset, bench_dns,
# bench_engine, bench_face, bench_fr, bench_geometry, bench_image,
# bench_person, bench_ring_buffer, bench_tasks.
# Environment:
#   BENCH_REPETITIONS   repetitions of every row (default 5, at least 5 for figures)
#   BENCH_MIN_TIME      minimum seconds per repetition (default: each row's own)
#   JOBS                parallel build jobs (default: all cores)
#
# Every program exits non-zero when a row's output does not match its peer's;
# this script then stops without touching docs/benchmarks.md.  Status 77 means
# the program cannot run here (bench_dns without a network namespace): it is
# reported as skipped and its old section stays.
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-.}
# bench_analyze runs the analysis tool's pieces on photographs: only when it
# is asked for does it add the tool's libraries and the photographs.
groups=(build bench)
echo bench_analyze | grep -qE -- "$filter" && groups+=(analyze photos)
scripts/install-deps.sh "${groups[@]}"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPROJECT_BUILD_TESTS=OFF \
  -DPROJECT_BUILD_BENCH=ON >/dev/null
# Only the programs the regex names are built (with what they link).
targets=()
while read -r t; do
  echo "$t" | grep -qE -- "$filter" && targets+=("$t")
done < <(cmake --build build/bench --target help | sed -n 's/^\(bench_[A-Za-z0-9_]*\): .*/\1/p')
[ "${#targets[@]}" -gt 0 ] || { echo "bench.sh: no benchmark matches '$filter' (the names are listed at the top of scripts/bench.sh)" >&2; exit 2; }
cmake --build build/bench -j "${JOBS:-$(nproc)}" --target "${targets[@]}"

reps=${BENCH_REPETITIONS:-5}
results=build/bench/results
rm -rf "$results"
mkdir -p "$results"
cpu_model=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -1 | tr ',' ' ')
[ -n "$cpu_model" ] || cpu_model=$(uname -m)
args=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true
      --benchmark_display_aggregates_only=true --benchmark_out_format=json
      "--benchmark_context=cpu_model=$cpu_model")
[ -z "${BENCH_MIN_TIME:-}" ] || args+=(--benchmark_min_time="$BENCH_MIN_TIME")

ran=0
for exe in $(find build/bench/bench -type f -name 'bench_*' -perm -u+x | sort); do
  name=$(basename "$exe")
  echo "$name" | grep -qE -- "$filter" || continue
  echo "=== $name ==="
  rc=0
  "$exe" "${args[@]}" --benchmark_out="$results/$name.json" || rc=$?
  if [ "$rc" -eq 77 ]; then
    # The program cannot run on this machine (it said why); its section in
    # docs/benchmarks.md stays as it was.
    echo "bench.sh: $name skipped"
    rm -f "$results/$name.json"
    continue
  fi
  [ "$rc" -eq 0 ] || { echo "bench.sh: $name failed (status $rc)" >&2; exit 1; }
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "bench.sh: no benchmark matches '$filter' (the names are listed at the top of scripts/bench.sh)" >&2; exit 2; }
python3 scripts/bench_report.py "$results" docs/benchmarks.md
echo "bench.sh: $ran programs, docs/benchmarks.md updated"
