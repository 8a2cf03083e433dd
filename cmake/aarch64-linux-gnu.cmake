# Cross build for 64-bit Arm Linux with Debian's cross compiler and the arm64
# builds of our libraries installed through multiarch (dpkg --add-architecture arm64).
# Programs and tests run under qemu-user through aarch64-run, on Debian's arm64 C and
# C++ runtime libraries (libc6:arm64, libstdc++6:arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TUNNEL_TARGET_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TUNNEL_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TUNNEL_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TUNNEL_TARGET_TRIPLET})

# The cross compiler's own tree first, then the multiarch directories of the host's
# root (/usr/lib/aarch64-linux-gnu for libraries and package configs, /usr/share
# and /usr/include for the architecture-independent ones). Build tools stay the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${TUNNEL_TARGET_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the arm64 .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TUNNEL_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# gtest_discover_tests runs the test binaries at build time, ctest at test time.
find_program(TUNNEL_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/aarch64-run)
