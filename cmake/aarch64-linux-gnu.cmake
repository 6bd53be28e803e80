# Cross-compiles for aarch64 Linux with the host's aarch64-linux-gnu-g++ against an arm64 Debian
# root as sysroot (scripts/arm64-root makes it). Programs of the build that run at build or install
# time go through qemu with the root's libraries.
#
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVAREK_ARM64_ROOT=ROOT ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# try_compile projects read this file again without the cache: the environment carries the root.
if(NOT VAREK_ARM64_ROOT)
  set(VAREK_ARM64_ROOT "$ENV{VAREK_ARM64_ROOT}")
endif()
if(NOT VAREK_ARM64_ROOT OR NOT EXISTS "${VAREK_ARM64_ROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "VAREK_ARM64_ROOT \"${VAREK_ARM64_ROOT}\" is not an arm64 root: "
                      "make one with scripts/arm64-root")
endif()
set(VAREK_ARM64_ROOT "${VAREK_ARM64_ROOT}" CACHE PATH "The arm64 root the build compiles against")
set(ENV{VAREK_ARM64_ROOT} "${VAREK_ARM64_ROOT}")

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT "${VAREK_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH "${VAREK_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config reads the root's .pc files only and prefixes their paths with the root.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VAREK_ARM64_ROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VAREK_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VAREK_ARM64_ROOT}/usr/lib/pkgconfig:${VAREK_ARM64_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The build's own tools (the asset embedder, the desktop entry writer) need no more than the
# root's libraries.
find_program(VAREK_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${VAREK_QEMU_AARCH64};-L;${VAREK_ARM64_ROOT}")

# The package's tools for the target's files.
set(CMAKE_STRIP aarch64-linux-gnu-strip)
set(CMAKE_OBJCOPY aarch64-linux-gnu-objcopy)
