#!/usr/bin/env bash
# Installs the Debian packages the project needs, by group. Idempotent; runs
# apt-get as root (or through sudo when not root).
#
#   scripts/install-deps.sh build    compilers, CMake/Ninja, libraries the code links
#   scripts/install-deps.sh test     build + test tools (sanitizer runtimes, clang for
#                                    fuzzing, clang-format, network namespaces, dnsmasq,
#                                    audio tools)
#                                    + analyze
#   scripts/install-deps.sh cross    the armhf cross toolchain, armhf libraries (with the
#                                    benchmark peers but OpenCV), qemu-user
#   scripts/install-deps.sh bench    benchmark peers (libyuv, OpenCV, spandsp, c-ares), the
#                                    DNS benchmark's server (dnsmasq, network namespaces) and
#                                    the report's Python
#   scripts/install-deps.sh analyze  the analyze tool and its reference kernels (OpenCV, dlib
#                                    and its shape predictor, FFmpeg's libraries) and
#                                    scikit-image's photographs
#   scripts/install-deps.sh photos   OpenCV's sample photographs (the analyze tool's tests and
#                                    benchmark; the test group includes them)
#   scripts/install-deps.sh models   what scripts/install-models.sh uses: npm (Debian's, only
#                                    when no npm is on PATH), python3-onnx and numpy for the
#                                    converter, CA certificates; the test group adds OpenCV's
#                                    Python module for the conversion tests
#   scripts/install-deps.sh all      everything above
set -euo pipefail

build_pkgs=(build-essential cmake ninja-build pkg-config git
            libjson-c-dev libhwy-dev libsndfile1-dev libmpg123-dev
            libgtest-dev libgmock-dev)
test_pkgs=(clang clang-format libclang-rt-14-dev llvm iproute2 dnsmasq sox libsox-fmt-mp3 lame ffmpeg
           util-linux procps file python3)
cross_pkgs=(crossbuild-essential-armhf qemu-user
            libjson-c-dev:armhf libhwy-dev:armhf libsndfile1-dev:armhf libmpg123-dev:armhf
            libgtest-dev:armhf libgmock-dev:armhf
            libbenchmark-dev:armhf libc-ares-dev:armhf libspandsp-dev:armhf libyuv-dev:armhf)
analyze_pkgs=(libopencv-dev libdlib-dev libdlib-data libavformat-dev libavcodec-dev
              libswscale-dev libavutil-dev libpng-dev python3-skimage)
analyze_test_pkgs=(opencv-doc)  # its sample photographs
models_pkgs=(python3 python3-onnx python3-numpy ca-certificates)
models_test_pkgs=(python3-opencv)
bench_pkgs=(libbenchmark-dev libyuv-dev libspandsp-dev libc-ares-dev libopencv-dev dnsmasq iproute2
            python3)

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

want=()
for group in "${@:-build}"; do
  case "$group" in
    build) want+=("${build_pkgs[@]}") ;;
    test)  want+=("${build_pkgs[@]}" "${test_pkgs[@]}" "${analyze_pkgs[@]}" "${analyze_test_pkgs[@]}"
                  "${models_test_pkgs[@]}") ;;
    cross) want+=("${build_pkgs[@]}" "${cross_pkgs[@]}") ;;
    bench) want+=("${build_pkgs[@]}" "${bench_pkgs[@]}") ;;
    analyze) want+=("${build_pkgs[@]}" "${analyze_pkgs[@]}") ;;
    photos) want+=("${analyze_test_pkgs[@]}") ;;
    models) want+=("${models_pkgs[@]}")
            # A Node.js from elsewhere brings its own npm, and Debian's npm
            # would conflict with it: Debian's only where there is none.
            command -v npm >/dev/null || want+=(npm) ;;
    all)   want+=("${build_pkgs[@]}" "${test_pkgs[@]}" "${cross_pkgs[@]}" "${bench_pkgs[@]}"
                   "${analyze_pkgs[@]}" "${analyze_test_pkgs[@]}" "${models_pkgs[@]}" "${models_test_pkgs[@]}")
           command -v npm >/dev/null || want+=(npm) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

for p in "${want[@]}"; do
  if [[ $p == *:armhf ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
    rm -f /tmp/.install-deps-updated
  fi
done

# A bare name wants the package of this machine's architecture (or an
# architecture-independent one): with armhf added, dpkg-query answers for a
# bare name with every architecture installed, and libbenchmark-dev:armhf
# alone must not pass for the native libbenchmark-dev.
native=$(dpkg --print-architecture)
installed() {  # name[:arch]
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" != "$1" ] || arch=$native
  dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null |
    grep -E "^($arch|all) install ok installed$" >/dev/null
}
missing=()
for p in "${want[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
