// The engine's context: the one object that owns the state of libkora's
// worker side.  Internal to libkora.
//
//   net       the network runtime: description table, accelerator slots,
//             shared input buffer (kora/network/runtime.h)
//   queue     the task queue's ring, semaphores and mutexes (task.cpp)
//   tasks     the task families' buffers, lens correction table and scratch
//             space (kora/tasks/state.h)
//
// kora_ctx_init brings the context up on the worker (network runtime, then
// the queue and the task families) and kora_ctx_deinit releases everything
// in it, in the reverse order.  It lives in static storage, not on the heap,
// because the exported functions of the lower layers are also called
// directly, without the engine (a host that drives the network runtime and
// the task procs on one thread of its own, as the tests and benchmarks do):
// those calls reach the same parts through the layers' accessors
// (kora::net_runtime(), kora::task_state()), which context.cpp defines.  Worker thread only, but
// for holds_nothing after the worker has ended.
#ifndef KORA_CORE_CONTEXT_H
#define KORA_CORE_CONTEXT_H

#include "kora/core/task_internal.h"
#include "kora/network/runtime.h"
#include "kora/tasks/state.h"

namespace kora {

struct Context {
    NetRuntime net;
    kora_queue::TaskQueue queue;
    TaskState tasks;
};

// The process's one context.
Context &context();

// Whether the context holds nothing: true before the first kora_ctx_init
// and after every kora_ctx_deinit.
bool holds_nothing(const Context &ctx);

}  // namespace kora

#endif
