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

#include "kora/core/log.h"

// The task families.  Each family lives in its own source file and provides
// its functions under fixed names; a family that is not part of this build
// leaves its names undefined, and the weak references below then read as
// null, which makes its codes behave like codes without a family.  The
// declarations take the parameter record as void * on purpose: this file
// never sees the families' record types.
#define KORA_WEAK extern "C" __attribute__((weak, visibility("default")))
#define KORA_FAMILY_DECL(f)            \
    KORA_WEAK int task_##f##_init(void); \
    KORA_WEAK void task_##f##_deinit(void)
#define KORA_TASK_DECL(t)                   \
    KORA_WEAK int task_##t##_check(void *); \
    KORA_WEAK int task_##t##_proc(void *)

KORA_FAMILY_DECL(network);
KORA_FAMILY_DECL(od);
KORA_FAMILY_DECL(flm);
KORA_FAMILY_DECL(fr);
KORA_FAMILY_DECL(pr);
KORA_FAMILY_DECL(pc);
KORA_TASK_DECL(load);
KORA_TASK_DECL(unload);
KORA_TASK_DECL(od);
KORA_TASK_DECL(flm);
KORA_TASK_DECL(fr);
KORA_TASK_DECL(pr);
KORA_TASK_DECL(pc);
KORA_TASK_DECL(vtc);
KORA_TASK_DECL(fd_lm);

namespace {

struct TaskOps {
    int (*check)(void *);
    int (*proc)(void *);
};

// Check and proc per task code; a code is served only when both exist.
TaskOps task_ops(unsigned type) {
    switch (type) {
    case KORA_TASK_LOAD: return {task_load_check, task_load_proc};
    case KORA_TASK_UNLOAD: return {task_unload_check, task_unload_proc};
    case KORA_TASK_OD: return {task_od_check, task_od_proc};
    case KORA_TASK_FLM: return {task_flm_check, task_flm_proc};
    case KORA_TASK_FR: return {task_fr_check, task_fr_proc};
    case KORA_TASK_PR: return {task_pr_check, task_pr_proc};
    case KORA_TASK_PC: return {task_pc_check, task_pc_proc};
    case KORA_TASK_VTC: return {task_vtc_check, task_vtc_proc};
    case KORA_TASK_FD_LM: return {task_fd_lm_check, task_fd_lm_proc};
    default: return {nullptr, nullptr};
    }
}

struct FamilyInit {
    int mask;
    int (*init)(void);
    const char *failure;
};

// Initialisation order; each family is initialised at most once.
FamilyInit family_init(int k) {
    switch (k) {
    case 0: return {0x003, task_network_init, "task network init failed."};
    case 1: return {0x034, task_od_init, "task od init failed."};
    case 2: return {0x010, task_flm_init, "task flm init failed."};
    case 3: return {0x020, task_fr_init, "task fr init failed."};
    case 4: return {0x040, task_pr_init, "task pr init failed."};
    default: return {0x100, task_pc_init, "task pc init failed."};
    }
}
constexpr int kFamilies = 6;

// Every failed start-up and every teardown calls all deinit functions, in
// this order; each must be harmless for a family that never initialised.
void deinit_families() {
    void (*const order[])(void) = {task_pr_deinit, task_fr_deinit,  task_pc_deinit,
                                   task_flm_deinit, task_od_deinit, task_network_deinit};
    for (auto fn : order)
        if (fn) fn();
}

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
    // Read by callers (task_add, task_wait) while the worker may tear the
    // queue down; an atomic keeps that read defined.
    std::atomic<uint8_t> inited;
};

TaskQueue g_queue;

constexpr unsigned kMask = KORA_TASK_SLOTS - 1;

struct Lock {
    explicit Lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Lock() { pthread_mutex_unlock(&m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    pthread_mutex_t &m_;
};

void destroy_sems(int n) {
    for (int i = 0; i < n; i++) sem_destroy(&g_queue.nodes[i].sem);
}

}  // namespace

extern "C" {

int task_ctx_init(int flags) {
    if (g_queue.inited.load()) {
        KORA_LOGI("task ctx already inited.");
        return 0;
    }
    g_queue.head = 0;
    g_queue.tail = 0;
    for (int i = 0; i < KORA_TASK_SLOTS; i++) {
        KORA_TASK_NODE &node = g_queue.nodes[i];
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
    if (pthread_mutex_init(&g_queue.task_mutex, nullptr) != 0) {
        KORA_LOGE("Kora mutex init error.");
        destroy_sems(KORA_TASK_SLOTS);
        return -1;
    }
    if (pthread_mutex_init(&g_queue.ring_mutex, nullptr) != 0) {
        KORA_LOGE("Kora ring mutex init error.");
        pthread_mutex_destroy(&g_queue.task_mutex);
        destroy_sems(KORA_TASK_SLOTS);
        return -1;
    }
    for (int k = 0; k < kFamilies; k++) {
        FamilyInit f = family_init(k);
        if (!(flags & f.mask) || !f.init) continue;
        if (f.init() != 0) {
            KORA_LOGI_TAG("task_type_init", "%s", f.failure);
            deinit_families();
            KORA_LOGE_TAG("task_type_init", "Kora task type init failed.");
            pthread_mutex_destroy(&g_queue.ring_mutex);
            pthread_mutex_destroy(&g_queue.task_mutex);
            destroy_sems(KORA_TASK_SLOTS);
            return -1;
        }
    }
    g_queue.inited.store(1);
    return 0;
}

void task_ctx_deinit(void) {
    if (!g_queue.inited.load()) return;
    {
        Lock ring(g_queue.ring_mutex);
        Lock slots(g_queue.task_mutex);
        while (g_queue.head != g_queue.tail) {
            KORA_TASK_NODE &node = g_queue.nodes[g_queue.head];
            *node.result = -1;
            sem_post(&node.sem);
            g_queue.head = (g_queue.head + 1) & kMask;
        }
    }
    destroy_sems(KORA_TASK_SLOTS);
    pthread_mutex_destroy(&g_queue.task_mutex);
    pthread_mutex_destroy(&g_queue.ring_mutex);
    deinit_families();
    g_queue.inited.store(0);
}

int task_is_empty(void) {
    if (!g_queue.inited.load()) return 1;
    Lock ring(g_queue.ring_mutex);
    Lock slots(g_queue.task_mutex);
    return g_queue.head == g_queue.tail;
}

int task_add(unsigned type, int *result, void *param) {
    if (type >= KORA_TASK_MAX || !result || !param) {
        KORA_LOGE("invalid args.");
        return -1;
    }
    if (!g_queue.inited.load()) {
        KORA_LOGE("task ctx not inited.");
        return -1;
    }
    TaskOps ops = task_ops(type);
    if (!ops.check || !ops.proc || ops.check(param) != 0) {
        KORA_LOGE("invalid task param.");
        return -1;
    }
    Lock ring(g_queue.ring_mutex);
    unsigned head, tail;
    {
        Lock slots(g_queue.task_mutex);
        head = g_queue.head;
        tail = g_queue.tail;
    }
    KORA_TASK_NODE &node = g_queue.nodes[tail];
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
        Lock slots(g_queue.task_mutex);
        g_queue.tail = (tail + 1) & kMask;
    }
    return (int)tail;
}

int task_wait(unsigned slot) {
    if (slot >= KORA_TASK_SLOTS) {
        KORA_LOGE("invalid task id.");
        return -1;
    }
    if (!g_queue.inited.load()) {
        KORA_LOGE("task ctx not inited.");
        return -1;
    }
    // The caller's result variable must outlive the worker's store into it,
    // so a wait that a signal interrupts is simply resumed.
    KORA_TASK_NODE &node = g_queue.nodes[slot];
    while (sem_wait(&node.sem) != 0 && errno == EINTR) {
    }
    node.pending.store(0);
    return 0;
}

int task_process_one(void) {
    if (!g_queue.inited.load()) {
        KORA_LOGE("task ctx not inited.");
        return -1;
    }
    if (task_is_empty()) {
        KORA_LOGI("task is empty.");
        return 0;
    }
    // Only the worker moves head, and task_add never touches a queued slot.
    KORA_TASK_NODE &node = g_queue.nodes[g_queue.head];
    TaskOps ops = task_ops((unsigned)node.type);
    *node.result = ops.proc(node.param);
    // The submitter is woken before the slot is freed, so the slot can be
    // reused only once its semaphore has been posted.
    sem_post(&node.sem);
    {
        Lock slots(g_queue.task_mutex);
        g_queue.head = (g_queue.head + 1) & kMask;
    }
    return 0;
}

}  // extern "C"
