/* Analysis task families: parameter records and the init, deinit, check and
 * proc functions of each family.
 *
 * Family contract: init allocates the family's module buffers (0 at once
 * when they exist) and deinit releases them, harmless when the family was
 * never initialised; check runs on the caller's thread inside task_add and
 * only inspects the parameter record (0 acceptable, -1 after logging why);
 * proc runs on the worker thread, may use the network runtime, and writes
 * its outputs into the parameter record and the buffers it names. */
#ifndef KORA_TASKS_TASKS_H
#define KORA_TASKS_TASKS_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

/* Parameter record of KORA_TASK_LOAD and KORA_TASK_UNLOAD.  The load task
 * reports the network's input size in `width` and `height` (left as the
 * caller set them when the load fails); the unload task reads only
 * `net_id`. */
typedef struct KORA_LOAD_PARAM {
    uint32_t net_id;  /* network id 0..43 */
    uint16_t width;   /* out: input width in pixels */
    uint16_t height;  /* out: input height in pixels */
} KORA_LOAD_PARAM;

/* The "network" family (load and unload tasks); it has no module state. */
KORA_API int task_network_init(void);
KORA_API void task_network_deinit(void);
/* `param` is a KORA_LOAD_PARAM. */
KORA_API int task_load_check(void *param);
KORA_API int task_unload_check(void *param);
KORA_API int task_load_proc(void *param);
KORA_API int task_unload_proc(void *param);

KORA_EXTERN_C_END

#endif
