// Relacy, the checker of C++ atomics under the memory model, without the
// parts the check must not have. Relacy's own umbrella header also brings its
// model of the Win32 calls, which the layer provides itself, and redefines
// new, malloc, assert and the memory-order names as macros, which would
// rewrite the layer's headers. So only its core is included here: the
// scheduler and context, its atomics and fences, rl::var, the test suite,
// and the synchronisation objects that its context is built to make.
#pragma once

// Relacy's headers are not written for -Wall -Wextra; they are the system's.
#pragma GCC system_header

#include <relacy/atomic.hpp>
#include <relacy/atomic_fence.hpp>
#include <relacy/backoff.hpp>
#include <relacy/base.hpp>
#include <relacy/context.hpp>
#include <relacy/context_base_impl.hpp>
#include <relacy/dyn_thread.hpp>
#include <relacy/sync_var.hpp>
#include <relacy/test_suite.hpp>
#include <relacy/thread_local.hpp>
#include <relacy/var.hpp>
// The context's construction instantiates every kind of object it can make.
#include <relacy/stdlib/condition_variable.hpp>
#include <relacy/stdlib/event.hpp>
#include <relacy/stdlib/mutex.hpp>
#include <relacy/stdlib/semaphore.hpp>
