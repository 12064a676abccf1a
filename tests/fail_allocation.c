/* Preloaded into the program to make it meet a system out of memory from the
 * start: every allocation fails, the C++ runtime's emergency pool for
 * exceptions included, which it allocates as the program starts. Freeing
 * does nothing, since nothing is ever handed out here; blocks that the
 * dynamic loader allocated before this library took over are kept. */
#include <errno.h>
#include <stddef.h>

/* Every call is refused whatever it asks for, so no parameter is read. */
#pragma GCC diagnostic ignored "-Wunused-parameter"

static void *refuse(void)
{
    errno = ENOMEM;
    return NULL;
}

/* glibc names its parameters with reserved identifiers, which these
 * definitions do not copy. */
/* NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,misc-unused-parameters) */
void *malloc(size_t size)
{
    return refuse();
}

void *calloc(size_t count, size_t size)
{
    return refuse();
}

void *realloc(void *block, size_t size)
{
    return refuse();
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return refuse();
}

int posix_memalign(void **block, size_t alignment, size_t size)
{
    return ENOMEM;
}

void free(void *block)
{
}
/* NOLINTEND(readability-inconsistent-declaration-parameter-name,misc-unused-parameters) */
