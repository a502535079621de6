/* The head detection family: a head detector network on one NV12 frame of
 * exactly the network's input geometry, up to 100 head boxes, dropping
 * boxes that overlap an earlier one too much.  It has no task code: the
 * caller calls these functions itself, on a thread where no engine worker
 * runs tasks at the same time (they use the network runtime, which serves
 * one thread). */
#ifndef KORA_TASKS_HEAD_H
#define KORA_TASKS_HEAD_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

/* Most results of one call. */
#define KORA_HEAD_MAX 100

typedef struct KORA_HEAD_PARAM {
    uint32_t net_id;    /* head detector network id (0..43) */
    float score_thresh; /* results score above it */
    KORA_OBJECT
    *head_detection_result; /* out: room for KORA_HEAD_MAX; only box and score are written */
    uint16_t head_num;      /* out: number of results */
    KORA_BUFFER in_buf;     /* the NV12 frame, handed to the network as it is */
    KORA_IMG_SIZE img_size; /* must equal the network's input geometry */
} KORA_HEAD_PARAM;

/* The family has no module state: init returns 0, deinit does nothing. */
KORA_API int task_head_init(void);
KORA_API void task_head_deinit(void);
/* `param` is a KORA_HEAD_PARAM.  Refuses (error message, -1) a null record
 * ("invalid param."), a null frame ("invalid in_buf."), a stride below the
 * width or a buffer below even_up(stride) x even_up(height) x 3 / 2 bytes
 * ("invalid hd input image size.") and a null result array
 * ("head_detection_result is NULL."); width and height have no limit. */
KORA_API int task_head_check(void *param);
/* Runs the detector and writes the results and head_num: records in score
 * order, ending at the first that does not score above score_thresh or at
 * KORA_HEAD_MAX results; a record whose intersection with any earlier
 * record covers 40 % of either box's area is dropped; boxes are clamped to
 * 0..1.  The proc refuses what the check refuses.  0, or -1 after logging
 * why (head_num is then left as it was). */
KORA_API int task_head_proc(void *param);

KORA_EXTERN_C_END

#endif
