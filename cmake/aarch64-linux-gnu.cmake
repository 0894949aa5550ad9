# Cross-building for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), the tests run under user-mode qemu (qemu-user):
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# make test-aarch64 does this, with GoogleTest built by the same compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and headers come from the target's tree, programs from the host.
# The target's tree is the cross compiler's, and for zlib and the PNG
# library Debian's multiarch packages of the target (zlib1g-dev:arm64,
# libpng-dev:arm64, see .ci/deps cross): their libraries are in
# /usr/lib/aarch64-linux-gnu, their headers, the same for every
# architecture, in /usr/include. ISA-L's arm64 package can't be
# installed beside the build machine's own, so the target has none and
# its PNG encoder uses zlib alone.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and GoogleTest's test discovery run the test programs through this;
# -L is where qemu finds the target's dynamic loader. The C library must be
# the one built with that loader, the cross compiler's: the loader looks in
# the multiarch folders first, where the target's C library of another build
# is once a multiarch package (zlib1g-dev:arm64) has brought it in, and the
# two together hang in fork. So the cross compiler's libraries come first;
# zlib and the PNG library, which it lacks, still come from the multiarch
# folders.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu
    -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
