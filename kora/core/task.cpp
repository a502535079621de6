// Task queue and dispatch: a ring of four slots between the callers'
// threads and the engine's worker.
//
// Lock order: ring_mutex, then task_mutex.  The worker asks task_is_empty
// while it holds the engine context's mutex, so the full order is context
// mutex, ring_mutex, task_mutex.  task_process_one takes only task_mutex.
#include "kora/core/task.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>

#include "kora/core/context.h"
#include "kora/core/log.h"
#include "kora/core/task_internal.h"
#include "kora/core/registry.h"
#include "kora/core/guard.h"

namespace {

using kora_queue::KORA_TASK_NODE;
using kora_queue::TaskQueue;

TaskQueue &queue() { return kora::context().queue; }

constexpr unsigned kMask = KORA_TASK_SLOTS - 1;

void destroy_sems(int n) {
    for (int i = 0; i < n; i++) sem_destroy(&queue().nodes[i].sem);
}

}  // namespace

void kora_queue::close() {
    if (!queue().inited.load()) return;
    kora::MutexGuard ring(queue().ring_mutex);
    kora::MutexGuard slots(queue().task_mutex);
    queue().closing = true;
    while (queue().head != queue().tail) {
        KORA_TASK_NODE &node = queue().nodes[queue().head];
        *node.result = -1;
        sem_post(&node.sem);
        queue().head = (queue().head + 1) & kMask;
    }
}

extern "C" {

int task_ctx_init(int flags) {
    if (queue().inited.load()) {
        KORA_LOGI("task ctx already inited.");
        return 0;
    }
    queue().head = 0;
    queue().tail = 0;
    queue().closing = false;
    for (int i = 0; i < KORA_TASK_SLOTS; i++) {
        KORA_TASK_NODE &node = queue().nodes[i];
        node.type = KORA_TASK_MAX;
        node.result = nullptr;
        node.param = nullptr;
        node.pending.store(0);
        if (sem_init(&node.sem, 0, 0) != 0) {
            KORA_LOGE_TAG("task_node_init", "sem for result init failed.");
            KORA_LOGE("init task node %d failed.", i);
            destroy_sems(i);
            return -1;
        }
    }
    if (pthread_mutex_init(&queue().task_mutex, nullptr) != 0) {
        KORA_LOGE("Kora mutex init error.");
        destroy_sems(KORA_TASK_SLOTS);
        return -1;
    }
    if (pthread_mutex_init(&queue().ring_mutex, nullptr) != 0) {
        KORA_LOGE("Kora ring mutex init error.");
        pthread_mutex_destroy(&queue().task_mutex);
        destroy_sems(KORA_TASK_SLOTS);
        return -1;
    }
    size_t rows = 0;
    const kora::RegistryRow *table = kora::registry_rows(&rows);
    if (kora::registry_init(table, rows, flags) != 0) {
        pthread_mutex_destroy(&queue().ring_mutex);
        pthread_mutex_destroy(&queue().task_mutex);
        destroy_sems(KORA_TASK_SLOTS);
        return -1;
    }
    queue().inited.store(1);
    return 0;
}

void task_ctx_deinit(void) {
    if (!queue().inited.load()) return;
    kora_queue::close();
    destroy_sems(KORA_TASK_SLOTS);
    pthread_mutex_destroy(&queue().task_mutex);
    pthread_mutex_destroy(&queue().ring_mutex);
    size_t rows = 0;
    const kora::RegistryRow *table = kora::registry_rows(&rows);
    kora::registry_release(table, rows);
    queue().inited.store(0);
}

int task_is_empty(void) {
    if (!queue().inited.load()) return 1;
    kora::MutexGuard ring(queue().ring_mutex);
    kora::MutexGuard slots(queue().task_mutex);
    return queue().head == queue().tail;
}

int task_add(unsigned type, int *result, void *param) {
    if (type >= KORA_TASK_MAX || !result || !param) {
        KORA_LOGE("invalid args.");
        return -1;
    }
    if (!queue().inited.load()) {
        KORA_LOGE("task ctx not inited.");
        return -1;
    }
    const kora::TaskOps *ops = kora::registry_ops(type);
    if (!ops || ops->check(param, ops->check_name) != 0) {
        KORA_LOGE("invalid task param.");
        return -1;
    }
    kora::MutexGuard ring(queue().ring_mutex);
    if (queue().closing) {
        KORA_LOGE("task ctx not inited.");
        return -1;
    }
    unsigned head, tail;
    {
        kora::MutexGuard slots(queue().task_mutex);
        head = queue().head;
        tail = queue().tail;
    }
    KORA_TASK_NODE &node = queue().nodes[tail];
    if (((tail + 1) & kMask) == head || node.pending.load()) {
        KORA_LOGE("task is full, add new task fail.");
        return -1;
    }
    node.pending.store(1);
    node.type = (int32_t)type;
    node.result = result;
    node.param = param;
    {
        // The worker reads tail under task_mutex; the slot is complete
        // before the new tail can be seen.
        kora::MutexGuard slots(queue().task_mutex);
        queue().tail = (tail + 1) & kMask;
    }
    return (int)tail;
}

int task_wait(unsigned slot) {
    if (slot >= KORA_TASK_SLOTS) {
        KORA_LOGE("invalid task id.");
        return -1;
    }
    if (!queue().inited.load()) {
        KORA_LOGE("task ctx not inited.");
        return -1;
    }
    // The caller's result variable must outlive the worker's store into it,
    // so a wait that a signal interrupts is simply resumed.
    KORA_TASK_NODE &node = queue().nodes[slot];
    while (sem_wait(&node.sem) != 0 && errno == EINTR) {}
    node.pending.store(0);
    return 0;
}

int task_process_one(void) {
    if (!queue().inited.load()) {
        KORA_LOGE("task ctx not inited.");
        return -1;
    }
    if (task_is_empty()) {
        KORA_LOGI("task is empty.");
        return 0;
    }
    // Only the worker moves head, and task_add never touches a queued slot.
    KORA_TASK_NODE &node = queue().nodes[queue().head];
    // task_add queued only codes that have a family, and only records that
    // passed its check: run takes them as checked.
    *node.result = kora::registry_ops((unsigned)node.type)->run(node.param);
    // The submitter is woken before the slot is freed, so the slot can be
    // reused only once its semaphore has been posted.
    sem_post(&node.sem);
    {
        kora::MutexGuard slots(queue().task_mutex);
        queue().head = (queue().head + 1) & kMask;
    }
    return 0;
}

}  // extern "C"
