// The task queue's state (a part of the engine's context, kora/core/context.h)
// and the engine's part in its teardown.  Internal to libkora.
#ifndef KORA_CORE_TASK_INTERNAL_H
#define KORA_CORE_TASK_INTERNAL_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include <atomic>

#include "kora/core/task.h"

namespace kora_queue {

struct KORA_TASK_NODE {
    int32_t type;
    sem_t sem;
    int *result;
    void *param;
    // 1 from task_add until the submitter's task_wait has taken the post.
    // The worker frees a slot (advances head) as soon as it has posted, but
    // the submitter may not have reached its wait yet; a slot handed out
    // again in that window would carry two posts, and the second submitter
    // could wake on the first one's post before its own result is stored,
    // returning early while the worker later writes into its dead result
    // variable.  A slot is therefore reused only once its post was taken.
    std::atomic<uint8_t> pending;
};

struct TaskQueue {
    KORA_TASK_NODE nodes[KORA_TASK_SLOTS];
    uint16_t head;  // oldest queued task; moved only by the worker
    uint16_t tail;  // next free slot; moved only by task_add
    pthread_mutex_t task_mutex;
    pthread_mutex_t ring_mutex;
    // Set by the teardown under ring_mutex once it has answered the queued
    // tasks: a task_add that gets the ring after that would queue a task
    // nobody runs, so it refuses.
    bool closing;
    // Read by callers (task_add, task_wait) while the worker may tear the
    // queue down; an atomic keeps that read defined.
    std::atomic<uint8_t> inited;
};

// Worker thread, once it has left its loop: completes every queued task with
// the result -1 (waking its submitter) and makes task_add refuse from now on,
// until the next task_ctx_init.  The worker then waits for the callers still
// inside kora_proc_task to leave before task_ctx_deinit destroys the
// semaphores and mutexes they use.  Harmless when the queue is not
// initialised.
void close();

}  // namespace kora_queue

#endif
