#!/usr/bin/env bash
# Installs the benchmark peers, builds the benchmarks (release) and runs them,
# then writes the ratios to docs/benchmarks.md.
# Usage: scripts/bench.sh [name-regex]   (runs build/bench/bench/*/bench_* matching it)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build bench
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPROJECT_BUILD_TESTS=OFF \
  -DPROJECT_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
mkdir -p build/bench/results
filter=${1:-.}
for exe in $(find build/bench/bench -type f -name 'bench_*' -perm -u+x | sort); do
  name=$(basename "$exe")
  echo "$name" | grep -qE "$filter" || continue
  echo "=== $name ==="
  "$exe" --benchmark_format=console --benchmark_out_format=json \
    --benchmark_out="build/bench/results/$name.json"
done
python3 scripts/bench_report.py build/bench/results docs/benchmarks.md
