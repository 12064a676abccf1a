// The layer under memory exhaustion: CreateThread answers NULL wherever an
// allocation fails, and nothing throws or aborts. Replacing the global
// allocation functions affects the whole binary, so these tests have a
// binary of their own.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Allocations succeed while this is positive, each taking one; then fail.
std::atomic<long> allocationsLeft{-1};  // negative: never fail

bool allocationAllowed()
{
    long left = allocationsLeft.load();
    while (left >= 0) {
        if (left == 0)
            return false;
        if (allocationsLeft.compare_exchange_weak(left, left - 1))
            return true;
    }
    return true;
}

DWORD WINAPI returnAtOnce(LPVOID)
{
    return 0;
}

}  // namespace

// These replace the global allocation functions with malloc and free
// underneath, which g++ (seeing both ends inlined) takes for a mismatched
// pair; for replacements that is exactly the pairing the library makes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void *operator new(std::size_t size)
{
    void *block = allocationAllowed() ? std::malloc(size == 0 ? 1 : size) : nullptr;
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return allocationAllowed() ? std::malloc(size == 0 ? 1 : size) : nullptr;
}

void operator delete(void *block) noexcept
{
    std::free(block);
}

void operator delete(void *block, std::size_t) noexcept
{
    std::free(block);
}

namespace {

// The n-th allocation fails, for every n until CreateThread needs no more
// than it gets: each attempt answers NULL or a working handle.
TEST(CreateThread, AnswersNullWhereverAnAllocationFails)
{
    for (long allowed = 0; allowed < 64; ++allowed) {
        allocationsLeft = allowed;
        HANDLE thread = nullptr;
        EXPECT_NO_THROW(thread = CreateThread(nullptr, 0, returnAtOnce, nullptr, 0, nullptr))
            << "with " << allowed << " allocations allowed";
        allocationsLeft = -1;
        if (thread != nullptr) {
            EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
            EXPECT_TRUE(CloseHandle(thread));
            return;
        }
    }
    ADD_FAILURE() << "CreateThread never succeeded";
}

}  // namespace
