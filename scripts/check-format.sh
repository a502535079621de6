#!/usr/bin/env bash
# Checks every C and C++ file of the repository against its .clang-format
# (the one at the top, or a nested one where a module keeps its own style).
# Prints the files whose layout differs and exits 1; exits 0 when all match.
#   scripts/check-format.sh            every tracked C/C++ file
#   scripts/check-format.sh FILE...    those files
# CLANG_FORMAT names the program (default: clang-format, Debian's
# clang-format package, which scripts/install-deps.sh test installs).
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format}
if ! command -v "$fmt" >/dev/null; then
  echo "check-format.sh: $fmt not found (scripts/install-deps.sh test installs it)" >&2
  exit 2
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  # The tracked files; outside a git checkout (or one git will not read,
  # owned by another user), every such file but the build trees'.
  if ! mapfile -t files < <(git -c safe.directory="$PWD" ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' 2>/dev/null) ||
     [ ${#files[@]} -eq 0 ]; then
    mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' \
                           -o -name '*.h' -o -name '*.hpp' \) -print | sed 's|^\./||' | sort)
  fi
fi
bad=()
for f in "${files[@]}"; do
  if ! "$fmt" --dry-run --Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format.sh: ${#bad[@]} of ${#files[@]} files differ from .clang-format:"
  printf '  %s\n' "${bad[@]}"
  echo "(clang-format -i FILE rewrites one)"
  exit 1
fi
echo "check-format.sh: ${#files[@]} files match .clang-format"
