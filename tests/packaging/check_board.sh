#!/bin/sh
# The board build (PROJECT_BOARD) against a stub sysroot:
#   1. makes one stub library per platform header (tessa.h, vendor_ai.h,
#      hd_common_mem.h, npu_convert.h) that defines every function the header
#      declares, except the stand-in-only ones (tessa_*, npusim_*), under the
#      default library names of PROJECT_BOARD_PLATFORM_LIBS;
#   2. configures, builds (warnings as errors) and installs the project into
#      the sysroot, as the README's "On the camera" section does;
#   3. checks that the install holds no stand-in (no libnpusim, no stand-in
#      libtessa, no platform headers, no mention in the CMake and pkg-config
#      files) and that libkora needs the board's libraries;
#   4. builds the example application against the sysroot both ways (linking
#      only: stubs do not run).
#   check_board.sh SOURCE_DIR TOOLCHAIN_FILE C_COMPILER
set -eu
src=$1 toolchain=$2 cc=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/check_board.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
sysroot=$tmp/sysroot
stubdir=$sysroot/usr/lib
mkdir -p "$stubdir"

for h in tessa vendor_ai hd_common_mem npu_convert; do
  header=$src/platform/include/$h.h
  printf '#include "%s.h"\n' "$h" >"$tmp/$h.c"
  # -aux-info writes one prototype per declared function, with its file.
  "$cc" -fsyntax-only -aux-info "$tmp/$h.aux" -I"$src/platform/include" "$tmp/$h.c" ||
    fail "cannot read $header"
  grep -F "/* $header:" "$tmp/$h.aux" | sed 's|^/\*[^*]*\*/ *||' |
    grep -oE '[A-Za-z_][A-Za-z0-9_]* \(' | sed 's/ ($//' | grep -vE '^(tessa|npusim)_' |
    sort -u >"$tmp/$h.names" || true
  [ -s "$tmp/$h.names" ] || fail "no functions found in $header"
  sed 's/.*/void &(void) {}/' "$tmp/$h.names" >"$tmp/stub_$h.c"
  "$cc" -shared -fPIC -o "$stubdir/lib$h.so" "$tmp/stub_$h.c" || fail "cannot build the stub lib$h.so"
  echo "stub lib$h.so: $(wc -l <"$tmp/$h.names") functions"
done
grep -qx msg_debug "$tmp/tessa.names" || fail "the tessa stub lacks msg_debug"

build=$tmp/build
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DPROJECT_WERROR=ON -DPROJECT_BOARD=ON -DPROJECT_BOARD_PLATFORM_LIBDIR="$stubdir" \
  >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; fail "configuring the board build"; }
cmake --build "$build" -j 2 >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "building the board build"; }
DESTDIR=$sysroot cmake --install "$build" --prefix /usr >/dev/null || fail "installing into the sysroot"
usr=$sysroot/usr

# No stand-in in the install.
found=$(cd "$usr" && find . \( -name 'libnpusim*' -o -name 'libtessa.so.*' -o -name 'npusim.pc' \
  -o -name 'tessa.pc' -o -path './include/platform' -o -name 'kora_demo' -o -name 'model_tool' \) -print)
[ -z "$found" ] || fail "stand-ins installed: $found"
if grep -rlE 'npusim|Kora::tessa|include/platform' "$usr/lib/cmake" "$usr/lib/pkgconfig"; then
  fail "the installed CMake or pkg-config files name a stand-in"
fi
libkora=$(find "$usr/lib" -name 'libkora.so.1' | head -1)
[ -n "$libkora" ] || fail "libkora is not installed"
needed=$(readelf -d "$libkora" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in libtessa.so libvendor_ai.so libhd_common_mem.so libnpu_convert.so; do
  echo "$needed" | grep -qx "$lib" || fail "libkora does not need the board's $lib"
done
if echo "$needed" | grep -qE '^lib(npusim|tessa)\.so\.'; then fail "libkora needs a stand-in: $needed"; fi
[ -x "$usr/bin/alaw_convert" ] || fail "alaw_convert is not installed"
echo "board install: no stand-in; libkora needs the board's platform libraries"

# The example links against the installed board packages (the board's
# libraries found through -rpath-link, as a sysroot's linker would).
pcdir=$(dirname "$(find "$usr" -name kora.pc | head -1)")
for variant in cmake pkgconfig; do
  if [ "$variant" = pkgconfig ]; then
    set -- -DEXAMPLE_USE_PKGCONFIG=ON
    pcpath=$pcdir
  else
    set -- -DEXAMPLE_USE_PKGCONFIG=OFF -DCMAKE_PREFIX_PATH="$usr"
    pcpath=
  fi
  PKG_CONFIG_PATH=$pcpath cmake -S "$src/examples" -B "$tmp/example-$variant" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@" -DCMAKE_EXE_LINKER_FLAGS="-Wl,-rpath-link,$stubdir" \
    >"$tmp/example-$variant.log" 2>&1 || { cat "$tmp/example-$variant.log"; fail "configuring the example ($variant)"; }
  cmake --build "$tmp/example-$variant" >>"$tmp/example-$variant.log" 2>&1 ||
    { cat "$tmp/example-$variant.log"; fail "building the example ($variant)"; }
  echo "example built against the board install ($variant)"
done
