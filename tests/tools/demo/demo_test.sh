#!/bin/sh
# demo_test.sh [EMULATOR...] DEMO
# Runs the demo (under the cross-build's emulator when there is one) and
# checks its exit status, that its whole output fits on one screen, and the
# objects it prints: the three rectangles of its generated frame with their
# class codes and boxes (within 3 pixels); then that the library's messages
# reach a file without colour codes.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/kora_demo_test.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; echo "--- output:"; cat "$dir/out" "$dir/err"; exit 1; }

env -u KORA_MODEL_ROOT -u TESSA_LOG_LEVEL "$@" >"$dir/out" 2>"$dir/err"
rc=$?
[ "$rc" -eq 0 ] || fail "exit status $rc"
lines=$(cat "$dir/out" "$dir/err" | wc -l)
[ "$lines" -le 24 ] || fail "$lines lines of output, more than a screen"
grep -qx 'kora_demo: 3 objects in a 640x360 frame:' "$dir/out" || fail "no object count"
[ "$(tail -n 1 "$dir/out")" = "kora_demo: done" ] || fail "the last line is not 'kora_demo: done'"

# class code, x0, x1, y0, y1 of every printed object
sed -n 's/^  class \([0-9]*\) .* x *\([0-9]*\)\.\.\([0-9]*\) *y *\([0-9]*\)\.\.\([0-9]*\) px$/\1 \2 \3 \4 \5/p' \
  "$dir/out" | sort -n >"$dir/objects"
cat >"$dir/want" <<'END'
0 80 140 120 270
1 300 500 60 120
2 400 490 220 310
END
[ "$(wc -l <"$dir/objects")" -eq 3 ] || fail "not three object lines"
paste "$dir/want" "$dir/objects" | awk '
  { if ($1 != $6) { print "class " $6 " where " $1 " was expected"; bad = 1 }
    for (i = 2; i <= 5; i++) { d = $i - $(i + 5); if (d < -3 || d > 3) { print "object of class " $1 ": " $(i + 5) " where " $i " was expected"; bad = 1 } } }
  END { exit bad }' || fail "objects differ"
grep -q 'class 0 (pedestrian)' "$dir/out" || fail "class 0 is not named"

# With every library message shown and standard error a file, the messages
# come without the colours' escape sequences.
env -u KORA_MODEL_ROOT TESSA_LOG_LEVEL=info "$@" >"$dir/out" 2>"$dir/err" || fail "exit status $? with TESSA_LOG_LEVEL=info"
grep -q 'libkora version: ' "$dir/err" || fail "no library messages with TESSA_LOG_LEVEL=info"
if grep -q "$(printf '\033')" "$dir/err"; then fail "escape sequences in standard error written to a file"; fi
echo "PASS: the demo found its three objects"
