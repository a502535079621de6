/* Engine context and worker thread.
 *
 * All NPU work of the library runs on one worker thread, named
 * "kora_thread".  kora_ctx_init starts it; the worker brings up the network
 * runtime and the task queue on its own thread and serves the queue until
 * kora_ctx_deinit stops it.  Callers on any number of threads submit tasks
 * with kora_proc_task, which blocks until the task is done. */
#ifndef KORA_CORE_ENGINE_H
#define KORA_CORE_ENGINE_H

#include <pthread.h>

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

/* The version string that kora_ctx_init logs: the camera's own libkora
 * version string, kept word for word so that a log reads as it does on the
 * camera.  It is not the package version: the shared library's file name
 * and SONAME (libkora.so.1), its CMake package (find_package(Kora 1)) and
 * its pkg-config file carry this project's release, PROJECT_VERSION of the
 * top-level CMakeLists.txt (1.0.0). */
#define KORA_VERSION "2.0.0.3838-d34d2da-dirty"

/* States of the worker (KORA_CTX.state). */
typedef enum KORA_STATE {
    KORA_STATE_STOPPED = 0,  /* no worker, or it has finished (also after a failed start) */
    KORA_STATE_STARTING = 1, /* the worker is bringing up the runtime and the queue */
    KORA_STATE_RUNNING = 2,  /* the worker serves the queue */
    KORA_STATE_STOPPING = 3  /* the worker has left its loop and is tearing down */
} KORA_STATE;

/* The engine context.  `mutex` guards `stop`, `inited` and the wake-up of
 * the worker through `cond`.  `state` is written by the worker without the
 * mutex and is read and written as an atomic byte.  Callers only read the
 * record. */
typedef struct KORA_CTX {
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t flags;  /* task-family flags given to kora_ctx_init */
    uint8_t stop;   /* 1 asks the worker to leave its loop */
    uint8_t state;  /* KORA_STATE */
    uint8_t inited; /* 1 once kora_ctx_init has completed */
} KORA_CTX;

KORA_API extern KORA_CTX g_kora_ctx;

/* Starts the engine: creates the worker and waits (polling every 30 ms)
 * until it has left its starting state.  `flags` selects the task families
 * (KORA_TASK_FLAG bits of task.h).  Returns 0 when the engine was started or
 * was already started, also when the worker could not bring up the runtime
 * (tasks are then refused); -1 when the thread could not be created.
 * Serialised with kora_ctx_deinit by the context mutex. */
KORA_API int kora_ctx_init(int flags);

/* Stops the engine: tasks still queued are answered with -1, the worker
 * tears the runtime down and is joined.  Returns 0.  Callers of
 * kora_proc_task that race it get -1 at once (refused, or answered with -1
 * when their task was still queued); the worker tears the queue down only
 * once the last of them has returned.  The queue's own functions (task.h)
 * have no such protection. */
KORA_API int kora_ctx_deinit(void);

/* Runs one task of `type` (KORA_TASK_TYPE) with its parameter record and
 * returns the task's own result: what its proc returned on the worker, or -1
 * when the task could not be queued or waited for, or was still queued when
 * the engine stopped.  The check runs on the calling thread.  May be called
 * from any thread at any time, also while the engine starts or stops. */
KORA_API int kora_proc_task(unsigned type, void *param);

KORA_EXTERN_C_END

#endif
