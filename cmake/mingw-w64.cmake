# Windows, built with Debian's MinGW-w64 cross compiler (its POSIX thread
# model) against the compiler's own windows.h and import libraries. The
# preset names the processor (x86_64 for PE32+, i686 for PE32). The
# top-level CMakeLists.txt finds that windows.h and so leaves the POSIX layer
# and the tests out, as on Windows itself. Nothing here can run the result;
# scripts/check-windows-build inspects it instead.
set(CMAKE_SYSTEM_NAME Windows)
# CMake's own compiler checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MINGW_W64_PROCESSOR)
if(NOT MINGW_W64_PROCESSOR)
  message(FATAL_ERROR "Set MINGW_W64_PROCESSOR to x86_64 or i686")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${MINGW_W64_PROCESSOR})
set(triple ${MINGW_W64_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
# Headers and libraries come from the cross toolchain only, never the host.
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
