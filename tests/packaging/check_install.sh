#!/bin/sh
# Installs the build tree into a temporary prefix and checks that what a user
# gets starts from there, with no LD_LIBRARY_PATH anywhere:
#   - the installed programs run, also after the prefix was moved (their run
#     paths are relative to their own location);
#   - the example application builds against the prefix twice (CMake
#     packages, then pkg-config), and its programs run from the build tree
#     and once installed;
#   - on the host, a program built by hand with the pkg-config line and a run
#     path runs.
# Programs run through the emulator when cross-compiling.
#   check_install.sh SOURCE_DIR BUILD_DIR [TOOLCHAIN_FILE] [EXTRA_C_FLAGS] [EMULATOR...]
set -eu
src=$1 build=$2 toolchain=${3:-} cflags=${4:-}
shift 4 2>/dev/null || shift $#
emulator="$*"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/check_install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
unset LD_LIBRARY_PATH
fail() { echo "FAIL: $*"; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# Runs a program and checks its exit status: run_expect STATUS PROGRAM ARGS...
run_expect() {
  want=$1; shift
  rc=0
  $emulator "$@" >"$tmp/run.log" 2>&1 || rc=$?
  [ "$rc" -eq "$want" ] || { cat "$tmp/run.log"; fail "$* exited with $rc, not $want"; }
}

# Installed programs: alaw_convert without arguments prints its usage and
# exits 2 (a missing library would stop it with 127); model_tool --help is 0.
check_programs() {  # bindir
  [ -x "$1/alaw_convert" ] || fail "alaw_convert is not installed in $1"
  run_expect 2 "$1/alaw_convert"
  grep -q "usage:" "$tmp/run.log" || fail "alaw_convert printed no usage"
  if [ -x "$1/model_tool" ]; then
    run_expect 0 "$1/model_tool" --help
  fi
  # The analysis tool where it is built (FFmpeg, OpenCV and dlib installed;
  # not cross-built), with the reference kernels' library beside libkora.
  if [ -f "$build/tools/analyze/kora_analyze" ]; then
    [ -x "$1/kora_analyze" ] || fail "kora_analyze is not installed in $1"
    run_expect 0 "$1/kora_analyze" --help
    run_expect 0 "$1/kora_model_pack" --help
  fi
}
check_programs "$prefix/bin"
mv "$prefix" "$tmp/moved"
check_programs "$tmp/moved/bin"
mv "$tmp/moved" "$prefix"
echo "installed programs start from the prefix, also after it moved"

tc=
[ -n "$toolchain" ] && tc="-DCMAKE_TOOLCHAIN_FILE=$toolchain"
libdir=$(dirname "$(find "$prefix" -name 'libkora.so' | head -1)")
pcdir=$libdir/pkgconfig

for variant in cmake pkgconfig; do
  out=$tmp/build-$variant
  # The CMake variant finds the packages through CMAKE_PREFIX_PATH alone, the
  # pkg-config variant through PKG_CONFIG_PATH alone.
  if [ "$variant" = pkgconfig ]; then
    set -- -DEXAMPLE_USE_PKGCONFIG=ON
    pcpath=$pcdir
  else
    set -- -DEXAMPLE_USE_PKGCONFIG=OFF -DCMAKE_PREFIX_PATH="$prefix"
    pcpath=
  fi
  PKG_CONFIG_PATH=$pcpath cmake -S "$src/examples" -B "$out" -G Ninja $tc "$@" \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" >"$tmp/configure-$variant.log" 2>&1 ||
    { cat "$tmp/configure-$variant.log"; fail "configuring the example ($variant)"; }
  cmake --build "$out" >"$tmp/build-$variant.log" 2>&1 ||
    { cat "$tmp/build-$variant.log"; fail "building the example ($variant)"; }
  cmake --install "$out" --prefix "$tmp/app-$variant" >/dev/null
  for prog in "$out/kora_example" "$out/devutil_example" \
              "$tmp/app-$variant/bin/kora_example" "$tmp/app-$variant/bin/devutil_example"; do
    echo "== $variant: $prog"
    run_expect 0 "$prog"
    cat "$tmp/run.log"
  done
done

# By hand, as the README shows it (host builds only: the cross compiler's
# pkg-config setup lives in the toolchain file).
if [ -z "$toolchain" ]; then
  cc=${CC:-cc}
  # shellcheck disable=SC2046
  $cc $cflags -o "$tmp/by_hand" "$src/examples/devutil_example.c" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs devutil) \
    -Wl,-rpath,"$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir devutil)" ||
    fail "building by hand with pkg-config"
  run_expect 0 "$tmp/by_hand"
  echo "== by hand: built with the pkg-config line and ran"
fi
echo "installed packages: programs built and ran with every variant"
