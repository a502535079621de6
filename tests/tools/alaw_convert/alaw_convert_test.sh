#!/bin/sh
# alaw_convert_test.sh [EMULATOR...] TOOL
# Converts a mono 16 kHz tone to A-law at the default rate and at 16000 Hz,
# compares the bytes with ffmpeg's A-law of the same samples where no
# resampling is involved (ffmpeg's pcm_alaw, which picks the nearest level as
# ours does), and checks the exit statuses of the failures.
set -u
for t in sox ffmpeg; do
  command -v $t >/dev/null 2>&1 || { echo "SKIP: $t is not installed"; exit 77; }
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/alaw_convert.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

sox -D -n -r 16000 -c 1 -b 16 -e signed-integer "$dir/tone.wav" synth 0.5 sine 440 vol 0.5 ||
  fail "sox cannot make the fixture"

"$@" "$dir/tone.wav" "$dir/8k.alaw" || fail "default rate conversion failed"
[ "$(wc -c <"$dir/8k.alaw")" -eq 4000 ] || fail "8000 Hz output is not 4000 bytes"

"$@" "$dir/tone.wav" "$dir/16k.alaw" 16000 || fail "16000 Hz conversion failed"
ffmpeg -nostdin -hide_banner -loglevel error -i "$dir/tone.wav" -c:a pcm_alaw -f alaw \
  "$dir/ref.alaw" || fail "ffmpeg A-law failed"
cmp -s "$dir/16k.alaw" "$dir/ref.alaw" || fail "16000 Hz output differs from ffmpeg's A-law"

"$@" "$dir/missing.wav" "$dir/x.alaw" >"$dir/out.txt" 2>&1
[ $? -eq 1 ] || fail "a missing input does not exit with 1"
grep -q "read error" "$dir/out.txt" || fail "no read error message"
"$@" "$dir/tone.wav" >/dev/null 2>&1
[ $? -eq 2 ] || fail "a missing argument does not exit with 2"
"$@" "$dir/tone.wav" "$dir/x.alaw" 0 >/dev/null 2>&1
[ $? -eq 2 ] || fail "rate 0 does not exit with 2"
echo "alaw_convert: all checks passed"
