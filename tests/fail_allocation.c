/* Preloaded into the program to make it meet a system out of memory from the
 * start: every allocation fails, the C++ runtime's emergency pool for
 * exceptions included, which it allocates as the program starts. Freeing
 * does nothing, since nothing is ever handed out here; blocks that the
 * dynamic loader allocated before this library took over are kept. */
#include <errno.h>
#include <stddef.h>

/* glibc names its parameters with reserved identifiers, which these
 * definitions do not copy. */
/* NOLINTBEGIN(readability-inconsistent-declaration-parameter-name) */
void *malloc(size_t size)
{
    (void)size;
    errno = ENOMEM;
    return NULL;
}

void *calloc(size_t count, size_t size)
{
    (void)count;
    (void)size;
    errno = ENOMEM;
    return NULL;
}

void *realloc(void *block, size_t size)
{
    (void)block;
    (void)size;
    errno = ENOMEM;
    return NULL;
}

void *aligned_alloc(size_t alignment, size_t size)
{
    (void)alignment;
    (void)size;
    errno = ENOMEM;
    return NULL;
}

void *memalign(size_t alignment, size_t size)
{
    (void)alignment;
    (void)size;
    errno = ENOMEM;
    return NULL;
}

int posix_memalign(void **block, size_t alignment, size_t size)
{
    (void)block;
    (void)alignment;
    (void)size;
    return ENOMEM;
}

void free(void *block)
{
    (void)block;
}
/* NOLINTEND(readability-inconsistent-declaration-parameter-name) */
