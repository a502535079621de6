// The engine's part in the task queue's teardown.  Internal to libkora.
#ifndef KORA_CORE_TASK_INTERNAL_H
#define KORA_CORE_TASK_INTERNAL_H

namespace kora_queue {

// Worker thread, once it has left its loop: completes every queued task with
// the result -1 (waking its submitter) and makes task_add refuse from now on,
// until the next task_ctx_init.  The worker then waits for the callers still
// inside kora_proc_task to leave before task_ctx_deinit destroys the
// semaphores and mutexes they use.  Harmless when the queue is not
// initialised.
void close();

}  // namespace kora_queue

#endif
