# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu compiler and
# the arm64 multiarch libraries (scripts/cross-aarch64.sh installs both).
# Programs the build runs (the placeholder model writer, test discovery) and
# the tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Multiarch packages live under /usr (lib/aarch64-linux-gnu), not under the
# cross root: search both.
list(APPEND CMAKE_FIND_ROOT_PATH /)

# pkg-config answers for the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The arm64 multiarch C library (libc6:arm64) serves the programs at run time:
# its loader and libc belong together, whereas the cross toolchain's loader
# (/usr/aarch64-linux-gnu) with the multiarch libc hangs in pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
