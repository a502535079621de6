// Engine context and worker thread.
#include "kora/core/engine.h"

#include <sys/prctl.h>
#include <unistd.h>

#include "kora/core/log.h"
#include "kora/core/task.h"
#include "kora/core/task_internal.h"
#include "kora/network/network.h"
#include "kora/core/guard.h"

KORA_CTX g_kora_ctx = {0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0};

namespace {

// The worker writes `state` without the context mutex while kora_ctx_init
// polls it with the mutex held: every access is an atomic byte access.
uint8_t load_state() { return __atomic_load_n(&g_kora_ctx.state, __ATOMIC_ACQUIRE); }
void store_state(uint8_t s) { __atomic_store_n(&g_kora_ctx.state, s, __ATOMIC_RELEASE); }

constexpr useconds_t kStartPollUs = 30000;

// Held by kora_ctx_init and kora_ctx_deinit for their whole run.  deinit
// must release the context mutex while it joins the worker (the worker
// takes it to leave its loop); without this lock a second deinit or an init
// arriving in that window would join the same thread twice or start a
// second worker.  Taken before the context mutex; the worker never takes it.
pthread_mutex_t g_lifecycle = PTHREAD_MUTEX_INITIALIZER;

// Callers inside kora_proc_task between its running check and its return,
// guarded by the context mutex.  A stopping worker waits on g_callers_left
// until none is left before it destroys the queue they use: a caller that
// races a stop gets -1 at once, never a destroyed lock or a wait that the
// next start forgets.
int g_callers = 0;
pthread_cond_t g_callers_left = PTHREAD_COND_INITIALIZER;

void caller_leaves() {
    kora::MutexGuard lock(g_kora_ctx.mutex);
    if (--g_callers == 0) pthread_cond_broadcast(&g_callers_left);
}

void *kora_process(void *) {
    static const char tag[] = "kora_process";
    prctl(PR_SET_NAME, "kora_thread", 0, 0, 0);
    if (network_ctx_init() != 0) {
        KORA_LOGE_TAG(tag, "network ctx init failed.");
        store_state(KORA_STATE_STOPPED);
        return nullptr;
    }
    if (task_ctx_init(g_kora_ctx.flags) != 0) {
        KORA_LOGI_TAG(tag, "task ctx init failed.");
        network_ctx_deinit();
        store_state(KORA_STATE_STOPPED);
        return nullptr;
    }
    store_state(KORA_STATE_RUNNING);

    pthread_mutex_lock(&g_kora_ctx.mutex);
    for (;;) {
        if (g_kora_ctx.stop) break;
        // A task added between this check and the wait is not lost: its
        // submitter signals only while holding the mutex, which the wait
        // releases.
        if (task_is_empty()) pthread_cond_wait(&g_kora_ctx.cond, &g_kora_ctx.mutex);
        if (g_kora_ctx.stop) break;
        pthread_mutex_unlock(&g_kora_ctx.mutex);
        task_process_one();
        pthread_mutex_lock(&g_kora_ctx.mutex);
    }
    pthread_mutex_unlock(&g_kora_ctx.mutex);

    // No caller passes the running check any more.  The ones past it get
    // their queued tasks answered with -1, or a refusal from task_add, and
    // the queue is torn down once the last of them has left.
    store_state(KORA_STATE_STOPPING);
    kora_queue::close();
    pthread_mutex_lock(&g_kora_ctx.mutex);
    while (g_callers > 0) pthread_cond_wait(&g_callers_left, &g_kora_ctx.mutex);
    pthread_mutex_unlock(&g_kora_ctx.mutex);

    task_ctx_deinit();
    network_ctx_deinit();
    store_state(KORA_STATE_STOPPED);
    return nullptr;
}

}  // namespace

extern "C" {

int kora_ctx_init(int flags) {
    kora::MutexGuard lifecycle(g_lifecycle);
    pthread_mutex_lock(&g_kora_ctx.mutex);
    if (g_kora_ctx.inited) {
        KORA_LOGI("kora ctx already inited.");
        pthread_mutex_unlock(&g_kora_ctx.mutex);
        return 0;
    }
    KORA_LOG_AS(KORA_LOG_ERROR, "33", __func__, "libkora version: %s", KORA_VERSION);
    g_kora_ctx.stop = 0;
    store_state(KORA_STATE_STARTING);
    g_kora_ctx.flags = flags;
    if (pthread_create(&g_kora_ctx.thread, nullptr, kora_process, nullptr) != 0) {
        KORA_LOGI("create kora process thread failed.");
        pthread_mutex_unlock(&g_kora_ctx.mutex);
        return -1;
    }
    while (load_state() == KORA_STATE_STARTING) usleep(kStartPollUs);
    g_kora_ctx.inited = 1;
    pthread_mutex_unlock(&g_kora_ctx.mutex);
    return 0;
}

int kora_ctx_deinit(void) {
    kora::MutexGuard lifecycle(g_lifecycle);
    pthread_mutex_lock(&g_kora_ctx.mutex);
    if (!g_kora_ctx.inited) {
        KORA_LOGI("kora ctx not inited.");
        pthread_mutex_unlock(&g_kora_ctx.mutex);
        return 0;
    }
    g_kora_ctx.stop = 1;
    pthread_cond_signal(&g_kora_ctx.cond);
    pthread_mutex_unlock(&g_kora_ctx.mutex);
    pthread_join(g_kora_ctx.thread, nullptr);

    pthread_mutex_lock(&g_kora_ctx.mutex);
    store_state(KORA_STATE_STOPPED);
    g_kora_ctx.inited = 0;
    pthread_mutex_unlock(&g_kora_ctx.mutex);
    return 0;
}

int kora_proc_task(unsigned type, void *param) {
    if (type >= KORA_TASK_MAX || !param) {
        KORA_LOGE("invalid task type/param.");
        return -1;
    }
    pthread_mutex_lock(&g_kora_ctx.mutex);
    if (!g_kora_ctx.inited || g_kora_ctx.stop || load_state() != KORA_STATE_RUNNING) {
        KORA_LOGE("kora thread not running.");
        pthread_mutex_unlock(&g_kora_ctx.mutex);
        return -1;
    }
    ++g_callers;
    pthread_mutex_unlock(&g_kora_ctx.mutex);

    int result = -1;
    int slot = task_add(type, &result, param);
    if (slot < 0) {
        KORA_LOGE("add kora task %d faild.", (int)type);
        caller_leaves();
        return -1;
    }
    pthread_mutex_lock(&g_kora_ctx.mutex);
    pthread_cond_signal(&g_kora_ctx.cond);
    pthread_mutex_unlock(&g_kora_ctx.mutex);
    const int waited = task_wait((unsigned)slot);
    caller_leaves();
    if (waited != 0) {
        KORA_LOGE("wait task failed.");
        return -1;
    }
    return result;
}

}  // extern "C"
