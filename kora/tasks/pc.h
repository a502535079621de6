/* The person classification task family (KORA_TASK_PC): the person
 * classification network (id 32) on the people of an NV12 frame, seven
 * values per person.  Flag bit KORA_TASK_FLAG(KORA_TASK_PC) selects its
 * init; the family holds no state.
 *
 * Modes (field `type`):
 *   TASK_PC_ALL         detect the people first (object detection with
 *                       network 0, class code 0), then classify each;
 *   TASK_PC_ONE_PERSON  classify the people whose boxes the caller gives;
 *   TASK_PC_ONLY        one run on the whole frame scaled to the network
 *                       input, seven floats at feature_buf.
 *
 * Per person (modes 0 and 1, at most KORA_PC_MAX_PERSONS): the person's box
 * is cut from the frame and scaled (bilinear) to the network's input
 * geometry, into person slot k of `person_buf` when the caller gives one
 * (so it receives the pictures the network saw), else into the network's
 * own input buffer; the network runs on it and its seven floats go to
 * feature_buf + 28 k.  k counts the persons kept: a person whose run fails
 * is dropped, the later ones move up, and bbox is compacted the same way.
 * The network's input must fit a person slot (64 x 128 NV12 fills one). */
#ifndef KORA_TASKS_PC_H
#define KORA_TASKS_PC_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

typedef enum KORA_PC_TYPE {
    TASK_PC_ALL = 0,
    TASK_PC_ONE_PERSON = 1,
    TASK_PC_ONLY = 2
} KORA_PC_TYPE;

/* Persons classified per task at most. */
#define KORA_PC_MAX_PERSONS 5
/* Bytes from one person slot of person_buf to the next. */
#define KORA_PC_PERSON_SLOT 12288
/* Bytes of one result: seven floats. */
#define KORA_PC_RESULT_BYTES 28

/* Parameter record of KORA_TASK_PC. */
typedef struct KORA_PC_PARAM {
    uint32_t type; /* KORA_PC_TYPE */
    /* Person boxes, normalised as object detection reports them.  Mode 1:
     * in (each inside 0..1 with min < max), then compacted to the persons
     * kept; mode 0: out, the persons detected. */
    KORA_BOX *bbox;
    /* In: number of boxes (mode 1) or capacity of bbox (mode 0), non-zero.
     * Out: number of persons classified. */
    uint16_t person_num;
    KORA_BUFFER in_buf; /* the NV12 frame */
    /* Optional (null va allowed): person slots KORA_PC_PERSON_SLOT bytes
     * apart, at least min(person_num, 5) of them; out: the picture of
     * person k in slot k (NV12 of the network's input geometry).  With a
     * physical address the network reads the slots in place. */
    KORA_BUFFER person_buf;
    /* Out: KORA_PC_RESULT_BYTES per person; at least person_num x 28 bytes
     * (modes 0 and 1) or 28 (mode 2). */
    KORA_BUFFER feature_buf;
    KORA_IMG_SIZE img_size; /* the frame's geometry: stride >= width > 0, height > 0 */
    uint32_t reserved;      /* not used */
} KORA_PC_PARAM;

#if UINTPTR_MAX == 0xFFFFFFFFu
KORA_STATIC_ASSERT(offsetof(KORA_PC_PARAM, in_buf) == 16 &&
                       offsetof(KORA_PC_PARAM, img_size) == 88 && sizeof(KORA_PC_PARAM) == 104,
                   "KORA_PC_PARAM layout on the camera");
#endif

/* Init and deinit hold nothing: init returns 0. */
KORA_API int task_pc_init(void);
KORA_API void task_pc_deinit(void);
/* `param` is a KORA_PC_PARAM.  Refuses (error message, -1): a null record
 * ("invalid param."), a mode above 2 ("invalid pc task type."), a null frame
 * or result buffer ("invalid in_buf/feature_buf address."), an empty frame,
 * a stride below the width or a frame buffer below even_up(stride) x
 * even_up(height) x 3 / 2 bytes ("invalid pc input image size."), a result
 * buffer below 28 bytes in mode 2 ("invalid feature buffer len for pc only
 * task."), and in modes 0 and 1 a null bbox or zero person_num ("invalid
 * bbox/socres/person_num."), a person buffer below min(person_num, 5)
 * slots ("person buf too small."), a result buffer below person_num x 28
 * bytes ("feature buf too small.") and, in mode 1, a box outside the frame
 * or empty ("invalid person box %u."). */
KORA_API int task_pc_check(void *param);
/* Runs the task on the worker thread.  0, or -1 after an info message: the
 * network not loaded or without input geometry ("get pc network input desc
 * failed."), an input that does not fit a person slot or the network's own
 * input buffer (a geometry of odd height), detection failing
 * in mode 0 ("do object detect failed.": bbox and person_num stay), a
 * failing mode 2.  A person whose run fails is dropped ("classify person
 * failed.") and the task still returns 0. */
KORA_API int task_pc_proc(void *param);

KORA_EXTERN_C_END

#endif
