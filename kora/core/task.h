/* Task type codes, task families and the task queue.
 *
 * Tasks reach the engine's worker thread through a ring of four slots.  A
 * caller's thread checks a task with its family's check function and places
 * it in the ring (task_add), then sleeps on the slot's semaphore
 * (task_wait); the worker runs the oldest slot (task_process_one), stores
 * the proc's result where the caller asked and posts the semaphore.  At most
 * three tasks are in the ring at a time, the one running included.
 *
 * Task families.  Each family (kora/tasks/<family>.h) provides:
 *   task_<family>_init()    allocates the family's module buffers; 0 at once
 *                           when they exist, else 0 or -1;
 *   task_<family>_deinit()  releases them; harmless when the family was never
 *                           initialised (every failed start-up and every
 *                           teardown calls all of them);
 *   task_<task>_check(p)    0 when the parameter record is acceptable, else -1
 *                           after logging why; runs on the caller's thread
 *                           inside task_add and only inspects the record;
 *   task_<task>_proc(p)     the task's result (0 or -1 unless the family says
 *                           otherwise); runs on the worker thread, may use the
 *                           network runtime and the image primitives, and
 *                           writes its outputs into the record and the buffers
 *                           it names.  A host may call it directly, without
 *                           the queue, on a thread where no worker runs
 *                           tasks; the families that need another run it
 *                           inside the library, not through this function. */
#ifndef KORA_CORE_TASK_H
#define KORA_CORE_TASK_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

/* Task type codes (the first argument of kora_proc_task).  The codes
 * 0..KORA_TASK_MAX-1 pass the range checks; only the named ones have a task
 * family, every other code is refused by task_add. */
typedef enum KORA_TASK_TYPE {
    KORA_TASK_LOAD = 0,
    KORA_TASK_UNLOAD = 1,
    KORA_TASK_OD = 2,
    KORA_TASK_FLM = 4,
    KORA_TASK_FR = 5,
    KORA_TASK_PR = 6,
    KORA_TASK_PC = 8,
    KORA_TASK_VTC = 15,
    KORA_TASK_FD_LM = 16,
    KORA_TASK_MAX = 21
} KORA_TASK_TYPE;

/* Flag bits of kora_ctx_init / task_ctx_init: one bit per task code
 * (1 << code).  They select which families task_ctx_init initialises:
 * network (LOAD or UNLOAD), object detection (OD, FLM or FR), face
 * landmarks (FLM), face recognition (FR), person re-identification (PR) and
 * person classification (PC).  Other bits are ignored. */
#define KORA_TASK_FLAG(code) (1 << (code))

/* Number of ring slots; a slot number 0..3 is the id that task_add returns
 * and task_wait takes. */
#define KORA_TASK_SLOTS 4

/* Sets up the ring and initialises the task families selected by `flags`.
 * Runs on the worker thread.  0, or -1 after logging why (everything set up
 * so far is torn down again). */
KORA_API int task_ctx_init(int flags);

/* Completes every queued task with the result -1 (waking its submitter) and
 * tears the ring and all task families down.  Runs on the worker thread;
 * harmless when the queue is not initialised. */
KORA_API void task_ctx_deinit(void);

/* 1 when no task is queued (also when the queue is not initialised), else 0.
 * Takes the ring mutex, then the slot mutex. */
KORA_API int task_is_empty(void);

/* Checks a task on the caller's thread with its family's check function and
 * queues it.  `result` receives the proc's return value and must stay valid
 * until task_wait returns; `param` is passed to check and proc unchanged.
 * Returns the slot number 0..3, or -1 (bad arguments, queue not initialised
 * or being torn down, no family for `type`, check refused, ring full).  A
 * full ring is not waited out. */
KORA_API int task_add(unsigned type, int *result, void *param);

/* Blocks the caller until the task in `slot` is done; a wait interrupted by
 * a signal is resumed, so the result variable has been written when this
 * returns 0.  -1 for a slot above 3 or a queue that is not initialised. */
KORA_API int task_wait(unsigned slot);

/* Worker thread only: runs the oldest queued task, stores its result and
 * wakes its submitter.  0 when a task ran or the ring was empty, -1 when the
 * queue is not initialised. */
KORA_API int task_process_one(void);

KORA_EXTERN_C_END

#endif
