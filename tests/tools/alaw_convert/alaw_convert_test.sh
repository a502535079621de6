#!/bin/sh
# alaw_convert_test.sh [EMULATOR...] TOOL
# Converts a mono 16 kHz tone to A-law at the default rate and at 16000 Hz,
# compares the bytes with ffmpeg's A-law of the same samples where no
# resampling is involved (ffmpeg's pcm_alaw, which picks the nearest level as
# ours does), converts a mono 32 kbps MP3, and checks the exit statuses and
# messages of the refusals (a missing file, a stereo or 128 kbps MP3, text).
set -u
for t in sox ffmpeg lame; do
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

# Refusals say which rule the file broke, or that it is not there.
sox -D -n -r 44100 -c 2 "$dir/stereo.wav" synth 0.5 sine 440 vol 0.5 || fail "sox cannot make the stereo clip"
sox -D -n -r 16000 -c 1 "$dir/mono.wav" synth 0.5 sine 440 vol 0.5 || fail "sox cannot make the mono clip"
lame --quiet -b 128 "$dir/stereo.wav" "$dir/stereo128.mp3" &&
  lame --quiet -m m -b 128 "$dir/mono.wav" "$dir/mono128.mp3" &&
  lame --quiet -m m -b 32 "$dir/mono.wav" "$dir/mono32.mp3" || fail "lame cannot make the MP3 clips"
echo "neither a WAV nor an MP3 file, but text" >"$dir/text.mp3"
expect_refusal() {  # INPUT MESSAGE EMULATOR... TOOL
  in=$1 msg=$2
  shift 2
  "$@" "$in" "$dir/x.alaw" >"$dir/out.txt" 2>&1
  [ $? -eq 1 ] || { cat "$dir/out.txt"; fail "$in does not exit with 1"; }
  grep -qF "$msg" "$dir/out.txt" || { cat "$dir/out.txt"; fail "$in: no message '$msg'"; }
}
expect_refusal "$dir/missing.wav" "missing.wav: No such file or directory" "$@"
expect_refusal "$dir/stereo128.mp3" "a stereo MP3 of 128 kbps" "$@"
expect_refusal "$dir/mono128.mp3" "an MP3 of 128 kbps" "$@"
expect_refusal "$dir/text.mp3" "neither a WAV nor an MP3 file" "$@"
"$@" "$dir/mono32.mp3" "$dir/32k.alaw" || fail "a mono 32 kbps MP3 is refused"
[ "$(wc -c <"$dir/32k.alaw")" -gt 3000 ] || fail "the MP3's A-law is too short"
"$@" "$dir/tone.wav" >/dev/null 2>&1
[ $? -eq 2 ] || fail "a missing argument does not exit with 2"
"$@" "$dir/tone.wav" "$dir/x.alaw" 0 >/dev/null 2>&1
[ $? -eq 2 ] || fail "rate 0 does not exit with 2"
echo "alaw_convert: all checks passed"
