# 32-bit Windows (PE32), built with Debian's MinGW-w64 cross
# compiler (its POSIX thread model) against the compiler's own windows.h and
# import libraries. The top-level CMakeLists.txt finds that windows.h and so
# leaves the POSIX layer and the tests out, as on Windows itself. Nothing
# here can run the result; scripts/check-windows-build inspects it instead.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
# Headers and libraries come from the cross toolchain only, never the host.
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
