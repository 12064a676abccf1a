/* Preloaded into the program to refuse the C library the buffers of its
 * streams, and nothing else: a request is refused where it comes from the
 * library's routine that allocates a stream's buffer when the stream is
 * first used, which then falls back to writing without one. Every other
 * request goes to the C library's own allocator under its internal name,
 * which a replacement may call without finding itself again; the library
 * frees what it handed out as usual. */
/* dladdr is an extension of the GNU C library's. */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier) */
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>

/* glibc names its parameters with reserved identifiers, which these
 * definitions do not copy, and its allocator's own names are reserved too. */
/* NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier) */
void *__libc_malloc(size_t size);

/* dladdr takes no allocation of its own, so it may run inside one. */
static int fromTheStreamBufferRoutine(void *caller)
{
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_sname != NULL &&
           strcmp(info.dli_sname, "_IO_file_doallocate") == 0;
}

void *malloc(size_t size)
{
    if (fromTheStreamBufferRoutine(__builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
/* NOLINTEND(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier) */
