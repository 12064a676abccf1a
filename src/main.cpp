// Shows what a Win32 critical section does when the thread waiting for it is
// suspended: thread A takes the section, starts thread B (which blocks on it),
// suspends B inside that wait, releases the section and asks for it again.
// Where a release leaves the section free, A gets it back at once; where a
// release hands it to the waiter, A waits for ever after announcing its second
// attempt.
#include <windows.h>

#include <stdio.h>

CRITICAL_SECTION CritSect;

DWORD WINAPI ThreadBProc(LPVOID)
{
    printf("Thread   >B<   Attempting to get critical section! \n");
    EnterCriticalSection(&CritSect);
    printf("Thread   >B<   Critical section obtained!\n");
    printf("Thread   >B<    DONE\n");
    LeaveCriticalSection(&CritSect);
    return 0;
}

int main()
{
    InitializeCriticalSection(&CritSect);
    // Unbuffered, so that each line reaches a terminal, a pipe or a file the
    // moment it is printed, and a run stopped at the re-acquire loses none of
    // it. The C library still writes each printf whole, in one piece.
    setvbuf(stdout, NULL, _IONBF, 0);

    printf("THREAD *A*: Gets Critical Section\n");
    EnterCriticalSection(&CritSect);
    HANDLE hThreadB = CreateThread(NULL, 0, ThreadBProc, NULL, 0, NULL);
    if (hThreadB == NULL) {
        // Going on would announce the end of a thread that never ran.
        fprintf(stderr, "suspended-waiter: cannot start thread B\n");
        return 1;
    }
    printf("THREAD *A* WAITING FOR 2 seconds\n");
    Sleep(2000);

    printf("THREAD *A*: Suspending Thread B (while its still waiting for the critsect\n");
    SuspendThread(hThreadB);
    printf("THREAD *A*: Leaving Critical Section\n");
    LeaveCriticalSection(&CritSect);
    printf("THREAD *A* Waiting for 1 seconds...\n");
    Sleep(1000);

    printf("Thread *A* going to try to re-aquire critsect\n");
    EnterCriticalSection(&CritSect);
    printf("THREAD *A*: AQUIRED AGIAN, DONE..\n");
    Sleep(1000);
    LeaveCriticalSection(&CritSect);

    printf("THREAD *A*: Unsuspending ThreadB\n");
    ResumeThread(hThreadB);
    WaitForSingleObject(hThreadB, INFINITE);
    printf("THREAD *A* detected threadB is finished\n");

    // A narration that did not reach its reader is not a successful run.
    if (ferror(stdout)) {
        fprintf(stderr, "suspended-waiter: cannot write to standard output\n");
        return 1;
    }
    return 0;
}
