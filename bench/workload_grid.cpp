// The workload grid (workload_grid.h) for the section and the locks a user
// porting Win32 code would otherwise pick: std::mutex; glibc's adaptive
// mutex, which spins a bounded, backed-off while before it sleeps; and,
// where they are installed, Abseil's absl::Mutex and oneTBB's tbb::mutex.
#include "workload_grid.h"
#include "adaptive_mutex.h"

#include <windows.h>

#if GRID_HAVE_ABSL
#include <absl/synchronization/mutex.h>
#endif
#if GRID_HAVE_TBB
#include <oneapi/tbb/mutex.h>
#endif

#include <mutex>

namespace {

class Section {
public:
    Section() { InitializeCriticalSection(&section_); }
    void lock() { EnterCriticalSection(&section_); }
    void unlock() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

#if GRID_HAVE_ABSL
// absl::Mutex names its calls Lock and Unlock.
class AbslMutex {
public:
    void lock() { mutex_.Lock(); }
    void unlock() { mutex_.Unlock(); }

private:
    absl::Mutex mutex_;
};
#endif

// The bound no lock can beat: the same loop with nobody ever waiting and no
// lock to take, the shared data still written by every item.
struct NoLock {
    void lock() {}
    void unlock() {}
};

const grid::Contender contenders[] = {
    {"Section", grid::measure<Section>},
    {"StdMutex", grid::measure<std::mutex>},
    {"AdaptiveMutex", grid::measure<AdaptiveMutex>},
#if GRID_HAVE_ABSL
    {"AbslMutex", grid::measure<AbslMutex>},
#endif
#if GRID_HAVE_TBB
    {"TbbMutex", grid::measure<tbb::mutex>},
#endif
    {"NoLock", grid::measure<NoLock>},
};

void BM_Grid(benchmark::State &state)
{
    grid::runSideBySide(state, grid::Shape::oneLock, contenders);
}
BENCHMARK(BM_Grid)->Apply(grid::oneLockCells);

void BM_GridSharedCounterOutside(benchmark::State &state)
{
    grid::runSideBySide(state, grid::Shape::sharedCounterOutside, contenders);
}
BENCHMARK(BM_GridSharedCounterOutside)->Apply(grid::sharedCounterOutsideCells);

void BM_GridLockPerThread(benchmark::State &state)
{
    grid::runSideBySide(state, grid::Shape::lockPerThread, contenders);
}
BENCHMARK(BM_GridLockPerThread)->Apply(grid::lockPerThreadCells);

}  // namespace
