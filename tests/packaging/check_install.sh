#!/bin/sh
# Installs the build tree into a temporary prefix, then builds the example
# application against it twice (CMake packages, then pkg-config) and runs
# its two programs (through the emulator when cross-compiling).
#   check_install.sh SOURCE_DIR BUILD_DIR [TOOLCHAIN_FILE] [EXTRA_C_FLAGS] [EMULATOR...]
set -eu
src=$1 build=$2 toolchain=${3:-} cflags=${4:-}
shift 4 2>/dev/null || shift $#
emulator="$*"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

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
    { cat "$tmp/configure-$variant.log"; exit 1; }
  cmake --build "$out" >"$tmp/build-$variant.log" 2>&1 || { cat "$tmp/build-$variant.log"; exit 1; }
  for prog in kora_example devutil_example; do
    echo "== $variant: $prog"
    LD_LIBRARY_PATH=$libdir $emulator "$out/$prog"
  done
done
echo "installed packages: both programs built and ran with both variants"
