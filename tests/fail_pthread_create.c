/* Preloaded into the program to make it meet a system that cannot start
 * another thread: every pthread_create fails as when threads run out. */
#include <errno.h>
#include <pthread.h>

/* glibc names its parameters with reserved identifiers, which this
 * definition does not copy. */
/* NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name) */
int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*routine)(void *),
                   void *argument)
{
    (void)thread;
    (void)attributes;
    (void)routine;
    (void)argument;
    return EAGAIN;
}
