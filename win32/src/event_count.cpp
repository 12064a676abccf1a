// The event count's sleep and wake; see event_count.h.
#include "event_count.h"
#include "suspension.h"

#include <climits>

namespace win32_posix {

void EventCount::sleep(std::uint32_t seen, const Deadline &deadline)
{
    suspendableWait(sequence_, seen, deadline);
}

void EventCount::wakeAll() noexcept
{
    sequence_.fetch_add(1);
    if (sleepers_.load() > 0)
        futexWake(sequence_, INT_MAX);
}

}  // namespace win32_posix
