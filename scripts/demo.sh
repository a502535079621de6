#!/usr/bin/env bash
# The main job: installs the build dependencies, builds the libraries and the
# tools (release), and runs the demo on a generated frame.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPROJECT_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/tools/demo/kora_demo "$@"
