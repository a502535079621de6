#!/usr/bin/env bash
# The main job: installs the build dependencies and the open neural models,
# builds the libraries and the tools (release), and analyses a real
# photograph from a Debian package (scikit-image's astronaut) with
# kora_analyze and the neural reference kernels, then prints what it found:
# her person box, her face box, its five landmarks and its pose.  The JSON
# results and the annotated picture go to build/demo/ (or to the directory
# given).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build analyze
scripts/install-models.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPROJECT_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
out=${1:-build/demo}
photo=/usr/lib/python3/dist-packages/skimage/data/astronaut.png
mkdir -p "$out"
build/release/tools/analyze/kora_analyze --kernels neural --tasks all --json "$out/astronaut.json" \
  --annotate "$out/astronaut.png" "$photo"
# Her person (class code 0) and face from the JSON (docs/analyze.md lists
# its keys); the demo fails when either is missing.
python3 - "$out/astronaut.json" <<'PY'
import json, sys
frame = json.load(open(sys.argv[1]))["frames"][0]
persons = [o for o in frame["objects"] if o["class"] == 0]
def box(b):
    return "%.0f,%.0f - %.0f,%.0f px" % tuple(b)
print("demo: the astronaut, %dx%d pixels, with the neural kernels:" % (frame["width"], frame["height"]))
for p in persons:
    print("  person     %s, score %.2f" % (box(p["box"]), p["score"]))
for f in frame["faces"]:
    pts = ["%.0f,%.0f" % tuple(p) for p in f["landmarks"]]
    print("  face       %s, score %.2f" % (box(f["box"]), f["score"]))
    print("  landmarks  eyes %s and %s, nose tip %s, mouth corners %s and %s" % tuple(pts))
    print("  pose       yaw %.1f, pitch %.1f, roll %.1f degrees" % (f["yaw"], f["pitch"], f["roll"]))
if not persons or not frame["faces"]:
    sys.exit("demo: her %s not found" % ("person" if not persons else "face"))
PY
echo "demo: wrote $out/astronaut.json and $out/astronaut.png"
