// The engine's context (see context.h).
#include "kora/core/context.h"

namespace kora {

namespace {
// Zero-initialised before any code runs: no constructor, so that a caller
// reaching the library from a static constructor of its own finds it ready.
Context g_context;
}  // namespace

Context &context() { return g_context; }

NetRuntime &net_runtime() { return g_context.net; }

TaskState &task_state() { return g_context.tasks; }

bool holds_nothing(const Context &ctx) {
    return !ctx.queue.inited.load() && holds_nothing(ctx.net);
}

}  // namespace kora
