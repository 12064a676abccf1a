// Compiled, not run: on 32-bit x86 a thread routine must be declared WINAPI,
// as on 32-bit Windows. The build compiles this once with WINAPI (it must
// compile) and once without (it must not).
#include <windows.h>

#if ROUTINE_IS_WINAPI
DWORD WINAPI routine(LPVOID)
#else
DWORD routine(LPVOID)
#endif
{
    return 0;
}

HANDLE start()
{
    return CreateThread(NULL, 0, routine, NULL, 0, NULL);
}
