// The workload grid (workload_grid.h) for the section and the two locks a
// user porting Win32 code would otherwise pick: std::mutex, and glibc's
// adaptive mutex, which spins a bounded, backed-off while before it sleeps.
#include "workload_grid.h"
#include "adaptive_mutex.h"

#include <windows.h>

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

void BM_Grid_Section(benchmark::State &state)
{
    grid::run<Section>(state);
}
BENCHMARK(BM_Grid_Section)->Apply(grid::cells);

void BM_Grid_StdMutex(benchmark::State &state)
{
    grid::run<std::mutex>(state);
}
BENCHMARK(BM_Grid_StdMutex)->Apply(grid::cells);

void BM_Grid_AdaptiveMutex(benchmark::State &state)
{
    grid::run<AdaptiveMutex>(state);
}
BENCHMARK(BM_Grid_AdaptiveMutex)->Apply(grid::cells);

// The bound no lock can beat: the same loop with nobody ever waiting and no
// lock to take, the shared data still written by every item.
struct NoLock {
    void lock() {}
    void unlock() {}
};

void BM_Grid_NoLock(benchmark::State &state)
{
    grid::run<NoLock>(state);
}
BENCHMARK(BM_Grid_NoLock)->Apply(grid::cells);

}  // namespace
