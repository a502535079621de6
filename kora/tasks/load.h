/* The "network" task family: loading and unloading models through the task
 * queue (KORA_TASK_LOAD, KORA_TASK_UNLOAD), so that every accelerator call
 * stays on the worker thread.  Flag bits KORA_TASK_FLAG(KORA_TASK_LOAD) and
 * KORA_TASK_FLAG(KORA_TASK_UNLOAD) select its init; it has no module
 * state. */
#ifndef KORA_TASKS_LOAD_H
#define KORA_TASKS_LOAD_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

/* Parameter record of KORA_TASK_LOAD and KORA_TASK_UNLOAD.  The load task
 * reports the network's input size in `width` and `height` (left as the
 * caller set them when the load fails); the unload task reads only
 * `net_id`. */
typedef struct KORA_LOAD_PARAM {
    uint32_t net_id; /* network id 0..43 */
    uint16_t width;  /* out: input width in pixels */
    uint16_t height; /* out: input height in pixels */
} KORA_LOAD_PARAM;

KORA_API int task_network_init(void);
KORA_API void task_network_deinit(void);
/* `param` is a KORA_LOAD_PARAM. */
KORA_API int task_load_check(void *param);
KORA_API int task_unload_check(void *param);
KORA_API int task_load_proc(void *param);
KORA_API int task_unload_proc(void *param);

KORA_EXTERN_C_END

#endif
