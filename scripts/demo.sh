#!/usr/bin/env bash
# The main job: installs the build dependencies, builds the libraries and the
# tools (release), and analyses a real photograph from a Debian package
# (scikit-image's astronaut) with kora_analyze: the JSON results and the
# annotated picture go to build/demo/ (or to the directory given).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build analyze
scripts/install-models.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPROJECT_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
out=${1:-build/demo}
photo=/usr/lib/python3/dist-packages/skimage/data/astronaut.png
mkdir -p "$out"
build/release/tools/analyze/kora_analyze --tasks all --json "$out/astronaut.json" \
  --annotate "$out/astronaut.png" "$photo"
echo "demo: wrote $out/astronaut.json and $out/astronaut.png"
