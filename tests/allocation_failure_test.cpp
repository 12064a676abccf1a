// The layer under memory exhaustion: CreateThread answers NULL wherever an
// allocation fails, and nothing throws or aborts. The layer allocates with
// malloc, and the C library allocates for it inside pthread_create and the
// thread attribute calls, so the allocator that fails here is the C one:
// malloc, calloc and realloc are replaced for the whole binary, which is why
// these tests have a binary of their own (with the stand-in for
// pthread_create, which stays out of the way in the same manner). Each
// replacement hands the call on to the C library's own allocator until it is
// told to refuse, and then refuses only the calls of the thread under test.
#include <windows.h>

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

// While failing is set, the allocations of failingThread succeed while
// allowed is positive, each taking one, and fail after that; refused counts
// the failures. Other threads, the test framework's included, are left alone.
std::atomic<bool> failing{false};
pthread_t failingThread;
std::atomic<long> allowed{0};
std::atomic<long> refused{0};

// Refuses the calling thread's allocations after the first `allocations`,
// for as long as it lives.
class AllocationsRefused {
public:
    explicit AllocationsRefused(long allocations)
    {
        failingThread = pthread_self();
        allowed = allocations;
        refused = 0;
        failing = true;
    }
    ~AllocationsRefused() { failing = false; }
    AllocationsRefused(const AllocationsRefused &) = delete;
    AllocationsRefused &operator=(const AllocationsRefused &) = delete;
};

}  // namespace

// A sanitizer's runtime owns the allocator; replacing it there would hand it
// blocks it never gave out.
#if !WITH_SANITIZER
namespace {

bool refuse()
{
    if (!failing.load() || !pthread_equal(pthread_self(), failingThread))
        return false;
    if (allowed.fetch_sub(1) > 0)
        return false;
    refused.fetch_add(1);
    errno = ENOMEM;
    return true;
}

}  // namespace

// The C library's allocator under its own names, which it exports so that a
// replacement can hand calls on to it.
extern "C" {
void *__libc_malloc(std::size_t size);                     // NOLINT(bugprone-reserved-identifier)
void *__libc_calloc(std::size_t count, std::size_t size);  // NOLINT(bugprone-reserved-identifier)
void *__libc_realloc(void *block, std::size_t size);       // NOLINT(bugprone-reserved-identifier)
}

// glibc names its parameters with reserved identifiers, which these
// definitions do not copy.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" void *malloc(std::size_t size)
{
    return refuse() ? nullptr : __libc_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size)
{
    return refuse() ? nullptr : __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, std::size_t size)
{
    return refuse() ? nullptr : __libc_realloc(block, size);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
#endif

namespace {

DWORD WINAPI returnAtOnce(LPVOID)
{
    return 0;
}

// The n-th allocation fails, for every n until CreateThread needs no more
// than it gets: each attempt answers NULL, never throws or ends the process,
// and once it is allowed enough it starts a thread that runs and ends.
TEST(CreateThread, AnswersNullWhereverAnAllocationFails)
{
    if (WITH_SANITIZER)
        GTEST_SKIP() << "the sanitizer's runtime owns the allocator that this test replaces";
    for (long allocations = 0; allocations < 64; ++allocations) {
        HANDLE thread = nullptr;
        bool threw = false;
        long failures = 0;
        {
            // Nothing of the test's own may allocate in here: its failure
            // reports are written once the allocator works again.
            const AllocationsRefused refusing(allocations);
            try {
                thread = CreateThread(nullptr, 0, returnAtOnce, nullptr, 0, nullptr);
            } catch (...) {
                threw = true;
            }
            failures = refused;
        }
        EXPECT_FALSE(threw) << "CreateThread threw with " << allocations << " allocations allowed";
        if (allocations == 0) {
            EXPECT_GT(failures, 0) << "CreateThread allocated nothing that could fail";
            EXPECT_EQ(thread, nullptr) << "CreateThread succeeded with no allocation allowed";
        }
        if (thread != nullptr) {
            EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
            EXPECT_TRUE(CloseHandle(thread));
            return;
        }
    }
    ADD_FAILURE() << "CreateThread never succeeded";
}

}  // namespace
