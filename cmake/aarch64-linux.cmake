# 64-bit arm Linux, cross-built with Clang against Debian's arm64 cross
# libraries (libc6-dev-arm64-cross, libstdc++-12-dev-arm64-cross and
# libgcc-12-dev-arm64-cross, linked by binutils-aarch64-linux-gnu). Clang,
# not the GCC cross compiler: Debian's g++-aarch64-linux-gnu cannot be
# installed beside g++-multilib, which the 32-bit x86 build needs, and one
# Clang serves every target. On a machine that is not arm64, CTest runs the
# binaries through qemu-aarch64, which finds the arm64 C library through
# QEMU_LD_PREFIX in the environment (the preset sets it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
# Headers and libraries come from the cross libraries only, never the host.
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
