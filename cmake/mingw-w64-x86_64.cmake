# Cross-build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TICKER_MINGW_PREFIX x86_64-w64-mingw32)
# The POSIX thread model: the sound service shares std::mutex with Linux,
# which the win32 model of GCC 12 lacks; winpthreads is linked in statically.
set(CMAKE_C_COMPILER ${TICKER_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TICKER_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TICKER_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TICKER_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
