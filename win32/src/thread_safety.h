// Clang's thread-safety analysis for the layer's own plain locks: a lock is a
// capability, the data it guards is marked with it, and -Wthread-safety (on
// in every Clang build) proves at compile time that each access holds it,
// where otherwise only a comment would say so. Other compilers see the marks
// as nothing. A leaf: it includes nothing.
#pragma once

#if defined(__clang__)
#define WIN32_POSIX_THREAD_SAFETY(attribute) __attribute__((attribute))
#else
#define WIN32_POSIX_THREAD_SAFETY(attribute)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) WIN32_POSIX_THREAD_SAFETY(capability(name))
// A type whose objects hold a lock for as long as they live.
#define SCOPED_CAPABILITY WIN32_POSIX_THREAD_SAFETY(scoped_lockable)
// A member that is read and written only with the lock held.
#define GUARDED_BY(lock) WIN32_POSIX_THREAD_SAFETY(guarded_by(lock))
// A function that is called only with the lock held.
#define REQUIRES(...) WIN32_POSIX_THREAD_SAFETY(requires_capability(__VA_ARGS__))
// A function that takes the lock, or lets it go.
#define ACQUIRE(...) WIN32_POSIX_THREAD_SAFETY(acquire_capability(__VA_ARGS__))
#define RELEASE(...) WIN32_POSIX_THREAD_SAFETY(release_capability(__VA_ARGS__))
// A function that returns the lock named, so that a caller's hold on what it
// returns counts as a hold on that lock.
#define RETURN_CAPABILITY(lock) WIN32_POSIX_THREAD_SAFETY(lock_returned(lock))
