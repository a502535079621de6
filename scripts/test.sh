#!/usr/bin/env bash
# Installs what the build and the tests need, then builds and runs every test
# configuration:
#   asan   native, AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   tsan   native, ThreadSanitizer, the tests labelled "concurrent"
#   fuzz   native, clang + libFuzzer, every fuzz target for a bounded time
#   armhf  cross-built for the camera, the test suite run under qemu-user
# Usage: scripts/test.sh [config...]   (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test cross

jobs=$(nproc)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(asan tsan fuzz armhf)
summary=()
passed=0 failed=0

run_ctest() {  # name builddir ctest-args...
  local name=$1 dir=$2; shift 2
  local log="$dir/ctest.log" rc=0
  (cd "$dir" && "$@" --output-on-failure --no-tests=ignore -j "$jobs") 2>&1 | tee "$log" || rc=$?
  local p f
  p=$(grep -oE '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 |
      awk '{print $NF - $4}' || true)
  f=$(grep -oE '[0-9]+ tests failed out of' "$log" | tail -1 | awk '{print $1}' || true)
  passed=$((passed + ${p:-0})) failed=$((failed + ${f:-0}))
  [ "$rc" -eq 0 ] || [ "${f:-0}" -gt 0 ] || failed=$((failed + 1))
  summary+=("$name: ${p:-0} passed, ${f:-0} failed")
}

for c in "${configs[@]}"; do
  echo "=== $c ==="
  case "$c" in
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
      cmake -S . -B build/armhf -G Ninja -DPROJECT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake >/dev/null
      cmake --build build/armhf -j "$jobs"
      run_ctest armhf build/armhf ctest ;;
    *) echo "unknown configuration '$c'" >&2; exit 2 ;;
  esac
done

echo
printf '%s\n' "${summary[@]}"
echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
