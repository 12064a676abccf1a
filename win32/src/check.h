// The layer's checked invariants. WIN32_POSIX_CHECK(condition) aborts with a
// message naming the condition and where it failed, in builds that define
// WIN32_POSIX_CHECKS (debug and the sanitizer builds, which CI runs), and
// costs nothing elsewhere. The message is written with write(2) alone, so
// that a signal handler may fail a check. A leaf: it includes nothing of the
// layer's.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace win32_posix {

// Aborts with a message where an invariant of the layer does not hold. The
// message is put together on the stack and written at once, so that it comes
// out whole among other threads' output.
[[noreturn]] inline void checkFailed(const char *condition, const char *file, int line) noexcept
{
    char message[512];
    std::size_t size = 0;
    const auto append = [&](const char *text, std::size_t length) {
        length = length < sizeof message - size ? length : sizeof message - size;
        std::memcpy(message + size, text, length);
        size += length;
    };
    char digits[16];
    std::size_t first = sizeof digits;
    for (unsigned value = static_cast<unsigned>(line); value != 0 || first == sizeof digits;
         value /= 10)
        digits[--first] = static_cast<char>('0' + value % 10);
    for (const char *part : {"win32_posix: check failed at ", file, ":"})
        append(part, std::strlen(part));
    append(digits + first, sizeof digits - first);
    for (const char *part : {": ", condition, "\n"})
        append(part, std::strlen(part));
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, message, size);
    std::abort();
}

#if defined(WIN32_POSIX_CHECKS)
#define WIN32_POSIX_CHECK(condition)                                                               \
    ((condition) ? void(0) : ::win32_posix::checkFailed(#condition, __FILE__, __LINE__))
#else
// Unevaluated, so that a check costs nothing and its operands still count as used.
#define WIN32_POSIX_CHECK(condition) static_cast<void>(sizeof(condition))
#endif

}  // namespace win32_posix
