# Cross-build for the camera: 32-bit ARM, hard-float (Debian armhf).  NEON
# with VFPv4 (Cortex-A7 and later) is the floor, so SIMD kernels dispatch
# statically to NEON; Highway needs the IEEE half-precision format named.
# Tests run under qemu-user with the armhf library root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard -mfp16-format=ieee")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard -mfp16-format=ieee")
# The armhf library root is the multiarch one (libc6:armhf and the armhf
# -dev packages under /lib/arm-linux-gnueabihf and /usr/lib/arm-linux-gnueabihf);
# the cross toolchain's own copy of the C library (/usr/arm-linux-gnueabihf) is
# for linking only: mixing its loader with the multiarch libraries crashes
# threaded programs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
# pkg-config looks in the armhf directories instead of the host's; a caller's
# PKG_CONFIG_PATH (its own armhf packages) still comes first.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
