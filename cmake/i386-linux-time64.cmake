# 32-bit x86 Linux with a 64-bit time_t and 64-bit file offsets: what 32-bit
# distributions build by default since their move past 2038, and what any
# 32-bit program that must outlive 2038 asks for. The C library then hands
# the kernel its 64-bit-time system calls; the layer's own futex calls must
# do the same (win32/src/futex.cpp). Otherwise as the 32-bit build.
include(${CMAKE_CURRENT_LIST_DIR}/i386-linux.cmake)
string(APPEND CMAKE_C_FLAGS_INIT " -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
