# Cross-build for 64-bit ARM Linux (Debian arm64, Raspberry Pi OS) with
# Debian's cross toolchain (g++-aarch64-linux-gnu) and the arm64 libraries of
# Debian's multiarch (libasound2-dev:arm64 and the like, in /usr/lib/aarch64-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TICKER_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TICKER_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TICKER_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TICKER_CROSS_TRIPLET})

# Multiarch keeps arm64 libraries beside the machine's own under /usr, so
# only the arm64 library directory is searched, never the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${TICKER_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_SYSTEM_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TICKER_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# The tests and the programs they start run through user-mode qemu, without
# -L: the arm64 loader and libraries are where the binaries expect them,
# save the sound servers' client libraries, which the suite names itself
# (tests/CMakeLists.txt).
find_program(TICKER_QEMU_AARCH64 qemu-aarch64)
if(TICKER_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TICKER_QEMU_AARCH64})
endif()
