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
    fflush(stdout);
    EnterCriticalSection(&CritSect);
    printf("Thread   >B<   Critical section obtained!\n");
    fflush(stdout);
    printf("Thread   >B<    DONE\n");
    fflush(stdout);
    LeaveCriticalSection(&CritSect);
    return 0;
}

int main()
{
    InitializeCriticalSection(&CritSect);
    // Each line must leave in one write, the moment it is printed: a reader
    // then never sees half a line, the two threads' lines (or those of runs
    // appending to one file) never cut into each other, and a run stopped at
    // the re-acquire has already written every line before it. Unbuffered,
    // the GNU C library writes a line's text and its line feed apart. Line
    // buffered, it writes the line whole when its line feed arrives, and the
    // fflush after each printf then has nothing left to do. The Microsoft C
    // runtime buffers "line buffered" output fully, so there it is the fflush
    // that sends each line, again in one write. The buffer is the program's
    // own: one the C library had to allocate could be refused, and the
    // stream would then fall back to writing a character at a time.
    static char stdoutBuffer[BUFSIZ];
    setvbuf(stdout, stdoutBuffer, _IOLBF, sizeof stdoutBuffer);

    printf("THREAD *A*: Gets Critical Section\n");
    fflush(stdout);
    EnterCriticalSection(&CritSect);
    HANDLE hThreadB = CreateThread(NULL, 0, ThreadBProc, NULL, 0, NULL);
    if (hThreadB == NULL) {
        // Going on would announce the end of a thread that never ran.
        fprintf(stderr, "suspended-waiter: cannot start thread B\n");
        return 1;
    }
    printf("THREAD *A* WAITING FOR 2 seconds\n");
    fflush(stdout);
    Sleep(2000);

    printf("THREAD *A*: Suspending Thread B (while its still waiting for the critsect\n");
    fflush(stdout);
    SuspendThread(hThreadB);
    printf("THREAD *A*: Leaving Critical Section\n");
    fflush(stdout);
    LeaveCriticalSection(&CritSect);
    printf("THREAD *A* Waiting for 1 seconds...\n");
    fflush(stdout);
    Sleep(1000);

    printf("Thread *A* going to try to re-aquire critsect\n");
    fflush(stdout);
    EnterCriticalSection(&CritSect);
    printf("THREAD *A*: AQUIRED AGIAN, DONE..\n");
    fflush(stdout);
    Sleep(1000);
    LeaveCriticalSection(&CritSect);

    printf("THREAD *A*: Unsuspending ThreadB\n");
    fflush(stdout);
    ResumeThread(hThreadB);
    WaitForSingleObject(hThreadB, INFINITE);
    printf("THREAD *A* detected threadB is finished\n");
    fflush(stdout);

    // A narration that did not reach its reader is not a successful run.
    if (ferror(stdout)) {
        fprintf(stderr, "suspended-waiter: cannot write to standard output\n");
        return 1;
    }
    return 0;
}
