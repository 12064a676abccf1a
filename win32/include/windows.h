/*
 * The Win32 kernel calls that suspended-waiter and its tests use, for systems
 * that have no windows.h of their own. Names, types and values are the
 * platform's; behind them sits a POSIX implementation (pthreads, futexes and
 * one signal for suspension), so the program's source builds here
 * unchanged and would build against the real header on Windows.
 *
 * Only what the program and its tests call is declared: anything else that
 * compiled here would not be tested here.
 */
#ifndef WIN32_POSIX_WINDOWS_H
#define WIN32_POSIX_WINDOWS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* DWORD is 32 bits on every Windows build; unsigned long is 64 bits on LP64. */
typedef unsigned int DWORD;
typedef DWORD *LPDWORD;
typedef int BOOL;
typedef void *HANDLE;
typedef void *LPVOID;
typedef size_t SIZE_T;

#define TRUE 1
#define FALSE 0

/*
 * The platform's calling convention: on 32-bit x86 the callee pops its
 * arguments, so a thread routine declared without WINAPI has the wrong type
 * there and does not compile, as on 32-bit Windows. Elsewhere there is one
 * convention.
 */
#if defined(__i386__)
#define WINAPI __attribute__((stdcall))
#else
#define WINAPI
#endif

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_SUSPEND_COUNT 0x7F

/* CreateThread's dwCreationFlags; any other bit is refused. */
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

/* The platform's own tag names, reserved identifiers or not. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier) */
typedef struct _SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;
typedef DWORD(WINAPI *LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

/*
 * A section lives wholly in this storage, so that it needs no allocation and a static one is ready
 * as soon as InitializeCriticalSection has run. It is as large as Windows' own, 40 bytes on 64-bit
 * builds and 24 on 32-bit ones, and 8-aligned on both; packed or unaligned storage works too. The
 * program must not touch it. What it holds, and where, is told in win32/src/critical_section.cpp.
 */
typedef struct _CRITICAL_SECTION { /* NOLINT(bugprone-reserved-identifier): the platform's tag */
    union {
        long long Align __attribute__((aligned(8)));
#if defined(__LP64__)
        unsigned char Opaque[40];
#else
        unsigned char Opaque[24];
#endif
    } Internal;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId);
DWORD WINAPI SuspendThread(HANDLE hThread);
DWORD WINAPI ResumeThread(HANDLE hThread);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL WINAPI CloseHandle(HANDLE hObject);
void WINAPI Sleep(DWORD dwMilliseconds);

#ifdef __cplusplus
}
#endif

#endif
