#!/usr/bin/env bash
# Installs what the build and the tests need, then builds and runs every test
# configuration:
#   format the C and C++ files against .clang-format (scripts/check-format.sh)
#   asan   native, AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   tsan   native, ThreadSanitizer, the tests labelled "concurrent"
#   fuzz   native, clang + libFuzzer, every fuzz target for a bounded time
#   armhf  cross-built for the camera, the test suite run under qemu-user
# Usage: scripts/test.sh [config...]   (default: all five)
# Each configuration builds with warnings as errors and reports
# "N passed, N failed, N skipped" from CTest's JUnit output, every skip with
# its reason; the script fails when a build or a test fails.  JOBS limits the
# parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test cross
# The open models the conversion tests check (and the analysis tool's
# neural kernels run): fetched once into the cache, verified in a moment
# on later runs.
scripts/install-models.sh

jobs=${JOBS:-$(nproc)}
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(format asan tsan fuzz armhf)
reports=()
status=0

# Where network namespaces can be made (CI runs as root), a network test that
# skips for want of one fails instead (tests/support/netns.h).
if [ -n "${CI:-}" ] || unshare --net true 2>/dev/null; then
  export PROJECT_NETNS_REQUIRED=1
fi

# Runs CTest in a build directory and counts its results from the JUnit file:
# "N passed, N failed, N skipped", with each skip's reason.
run_ctest() {  # name builddir ctest-args...
  local name=$1 dir=$2; shift 2
  local junit rc=0
  junit="$(cd "$dir" && pwd)/ctest-junit.xml"
  rm -f "$junit"
  (cd "$dir" && "$@" --output-on-failure --no-tests=error -j "$jobs" --output-junit "$junit") || rc=$?
  local report
  report=$(python3 scripts/test_report.py "$name" "$junit") || rc=1
  echo "$report"
  reports+=("$report")
  [ "$rc" -eq 0 ] || status=1
}

for c in "${configs[@]}"; do
  echo "=== $c ==="
  case "$c" in
    format)
      rc=0
      out=$(scripts/check-format.sh) || rc=$?
      echo "$out"
      reports+=("format: $(echo "$out" | head -1 | sed 's/^check-format.sh: //')")
      [ "$rc" -eq 0 ] || status=1 ;;
    asan)
      cmake -S . -B build/asan -G Ninja -DPROJECT_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DPROJECT_SANITIZE=address,undefined >/dev/null
      cmake --build build/asan -j "$jobs"
      run_ctest asan build/asan ctest ;;
    tsan)
      cmake -S . -B build/tsan -G Ninja -DPROJECT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPROJECT_SANITIZE=thread \
        -DPROJECT_TEST_LABEL=concurrent -DPROJECT_BUILD_TOOLS=OFF >/dev/null
      cmake --build build/tsan -j "$jobs"
      # ThreadSanitizer needs the classic memory layout: run without ASLR.
      run_ctest tsan build/tsan setarch "$(uname -m)" -R ctest -L concurrent ;;
    fuzz)
      CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DPROJECT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPROJECT_FUZZ=ON >/dev/null
      cmake --build build/fuzz -j "$jobs"
      run_ctest fuzz build/fuzz ctest -L fuzz ;;
    armhf)
      # The benchmarks too: each runs once under qemu as a test of its
      # checks against the peer (label bench-check), not for its timings.
      cmake -S . -B build/armhf -G Ninja -DPROJECT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake -DPROJECT_BUILD_BENCH=ON >/dev/null
      cmake --build build/armhf -j "$jobs"
      run_ctest armhf build/armhf ctest ;;
    *) echo "unknown configuration '$c'" >&2; exit 2 ;;
  esac
done

echo
echo "=== results ==="
printf '%s\n' "${reports[@]}"
exit "$status"
