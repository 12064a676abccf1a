// CreateThread when the system cannot start another thread. pthread_create
// is replaced for the whole binary, which is why this test has a binary of
// its own (with the allocation failures, whose stand-ins stay out of the way
// in the same manner): the replacement hands every call on to the C
// library's, except the one a test arms it to refuse, where it first lets the
// test look at the layer from inside the call and then fails as when threads
// run out.
#include "support.h"

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>

namespace {

using PthreadCreate = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

// What the armed call runs before it fails; empty while unarmed.
std::function<void()> insideFailingStart;

}  // namespace

// glibc names its parameters with reserved identifiers, which this
// definition does not copy.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                              void *(*routine)(void *), void *argument)
{
    if (insideFailingStart) {
        const std::function<void()> look = std::move(insideFailingStart);
        insideFailingStart = nullptr;
        look();
        return EAGAIN;
    }
    static const auto real = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, routine, argument);
}

namespace {

bool isWaitable(std::uintptr_t value)
{
    return WaitForSingleObject(reinterpret_cast<HANDLE>(value), 0) != WAIT_FAILED;
}

// Handles are multiples of four, never reused: a CreateThread that fails must
// publish none, not even while it tries to start the thread, since a waiter
// that found one would be left with a record freed under its wait. The
// handles after the last one given out are looked at from inside the failing
// start and after the call, wherever the layer may have taken its number.
TEST(CreateThread, ThatFailsPublishesNoHandleToWaitOn)
{
    HANDLE last = CreateThread(nullptr, 0, test::returnAtOnce, nullptr, 0, nullptr);
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(WaitForSingleObject(last, test::kPatienceMs), WAIT_OBJECT_0);
    const auto lastValue = reinterpret_cast<std::uintptr_t>(last);
    constexpr int kValuesLookedAt = 8;

    bool looked = false;
    int waitableInside = 0;
    insideFailingStart = [&] {
        looked = true;
        for (int i = 1; i <= kValuesLookedAt; ++i)
            waitableInside += isWaitable(lastValue + 4 * static_cast<std::uintptr_t>(i));
    };
    EXPECT_EQ(CreateThread(nullptr, 0, test::returnAtOnce, nullptr, 0, nullptr), nullptr);
    insideFailingStart = nullptr;
    ASSERT_TRUE(looked) << "CreateThread failed before it tried to start the thread";
    EXPECT_EQ(waitableInside, 0) << "a handle was published before the thread started";
    for (int i = 1; i <= kValuesLookedAt; ++i) {
        const auto value = lastValue + 4 * static_cast<std::uintptr_t>(i);
        EXPECT_FALSE(isWaitable(value)) << "a handle outlived the failed call: " << value;
        EXPECT_EQ(SuspendThread(reinterpret_cast<HANDLE>(value)), test::kRefused);
        EXPECT_EQ(ResumeThread(reinterpret_cast<HANDLE>(value)), test::kRefused);
    }
    EXPECT_TRUE(CloseHandle(last));
}

}  // namespace
