/* The person re-identification task family (KORA_TASK_PR): the person
 * re-identification and attribute network (id 29,
 * "/etc/plugins/pedestrain_reid_attr.bin") on the people of an NV12 frame.
 * Flag bit KORA_TASK_FLAG(KORA_TASK_PR) selects its init; the family holds
 * no state.
 *
 * Modes (field `type`):
 *   TASK_PR_ALL     detect the people first (object detection with network
 *                   0 at score_thresh, class code 0), then describe each;
 *   TASK_PR_NO_DET  describe the people whose boxes the caller gives;
 *   TASK_PR_ONLY    one run on the whole frame scaled to the network input:
 *                   its whole output (KORA_PR_OUTPUT_BYTES) at feature_buf,
 *                   feature part normalised;
 *   TASK_PR_ATTR    one run per caller-made thumbnail (task_one_person_attr),
 *                   raw outputs into attr_result[i]; no limit of persons.
 *
 * Person record (modes 0 and 1, at feature_buf + 6144 k for the k-th person
 * kept): 1536 floats; float 37 is the truncation score, floats 39..550 the
 * re-identification feature normalised to unit length (compare two with
 * kora_cmp_person_feature), the others the network's attribute outputs.
 * The network writes 6272 bytes per run, so the last 128 bytes of a record
 * are overwritten by the next person's run; only the last record keeps
 * them.
 *
 * Per person (modes 0 and 1, at most KORA_PR_MAX_PERSONS): the person's box
 * is cut from the frame and scaled (bilinear) to the network's input
 * geometry, into person slot k of `person_buf` when the caller gives one,
 * else into the network's own input buffer, and the network runs on it.  A
 * person whose run fails, or whose truncation score is above 0.3, is
 * dropped; the later persons move up and bbox is compacted the same way. */
#ifndef KORA_TASKS_PR_H
#define KORA_TASKS_PR_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

typedef enum KORA_PR_TYPE {
    TASK_PR_ALL = 0,
    TASK_PR_NO_DET = 1,
    TASK_PR_ONLY = 2,
    TASK_PR_ATTR = 3
} KORA_PR_TYPE;

/* Persons described per task at most (modes 0 and 1). */
#define KORA_PR_MAX_PERSONS 5
/* Bytes from one person slot of person_buf to the next. */
#define KORA_PR_PERSON_SLOT 131072
/* Bytes from one person record to the next, and bytes of one network run. */
#define KORA_PR_RECORD_BYTES KORA_PERSON_FEATURE_BYTES
#define KORA_PR_OUTPUT_BYTES 6272
/* Floats of the record: the truncation score and the feature. */
#define KORA_PR_TRUNCATION_INDEX 37
#define KORA_PR_FEATURE_INDEX 39
#define KORA_PR_FEATURE_NUM 512

/* One output buffer of mode 3: in, its capacity; out, the bytes written. */
typedef struct KORA_ATTR_RESULT {
    uint8_t *data;
    uint32_t size;
} KORA_ATTR_RESULT;

/* Parameter record of KORA_TASK_PR. */
typedef struct KORA_PR_PARAM {
    uint32_t type;      /* KORA_PR_TYPE */
    float score_thresh; /* mode 0: lowest detection score kept */
    /* Person boxes, normalised as object detection reports them.  Mode 1:
     * in (each inside 0..1 with min < max), then compacted to the persons
     * kept; mode 0: out, the persons detected. */
    KORA_BOX *bbox;
    /* Modes 0 and 1: in, capacity of bbox (mode 0) or number of boxes
     * (mode 1), non-zero; out, the persons kept.  Mode 3: thumbnails. */
    uint16_t person_num;
    KORA_BUFFER in_buf;    /* the NV12 frame (modes 0 to 2) */
    KORA_BUFFER reserved0; /* not used */
    /* Optional (null va allowed): person slots KORA_PR_PERSON_SLOT bytes
     * apart, at least min(person_num, 5) of them; out: the picture of
     * person k in slot k (NV12 of the network's input geometry).  With a
     * physical address the network reads the slots in place. */
    KORA_BUFFER person_buf;
    uint8_t reserved1[16]; /* not used */
    /* Out: person records, at least person_num x 6272 bytes (modes 0, 1),
     * or one run's output of 6272 bytes (mode 2). */
    KORA_BUFFER feature_buf;
    KORA_IMG_SIZE img_size; /* the frame's geometry: stride >= width > 0, height > 0 */
    KORA_BUFFER reserved2;  /* not used */
    /* Mode 3: person_num output buffers, one per thumbnail. */
    KORA_ATTR_RESULT *attr_result;
    uint32_t reserved3; /* not used */
    /* Mode 3: bytes per thumbnail, at most the network's input length. */
    uint32_t person_thumb_size;
    /* Mode 3: person_num thumbnails of person_thumb_size bytes, back to
     * back, each the network's input as it is (NV12 of its geometry). */
    const uint8_t *person_thumb;
    uint32_t reserved4; /* not used */
} KORA_PR_PARAM;

#if UINTPTR_MAX == 0xFFFFFFFFu
KORA_STATIC_ASSERT(offsetof(KORA_PR_PARAM, in_buf) == 16 &&
                       offsetof(KORA_PR_PARAM, person_buf) == 64 &&
                       offsetof(KORA_PR_PARAM, feature_buf) == 104 &&
                       offsetof(KORA_PR_PARAM, img_size) == 128 &&
                       offsetof(KORA_PR_PARAM, attr_result) == 168 &&
                       offsetof(KORA_PR_PARAM, person_thumb) == 180,
                   "KORA_PR_PARAM layout on the camera");
#endif

/* Init and deinit hold nothing: init returns 0. */
KORA_API int task_pr_init(void);
KORA_API void task_pr_deinit(void);
/* `param` is a KORA_PR_PARAM.  Refuses (info message, -1): a null record
 * ("invalid param."), a mode above 3 ("invalid pr task type."); in mode 3
 * zero person_num ("invalid bbox/socres/person_num."), a null attr_result
 * or one of its first person_num buffers without data or room ("attr_result
 * buf is NULL."), no thumbnails ("person_thumb buf is NULL."); in modes 0
 * to 2 a null frame or result buffer ("invalid in_buf/feature_buf
 * address."), an empty frame, a stride below the width or a frame buffer
 * below even_up(stride) x even_up(height) x 3 / 2 bytes ("invalid pr input
 * image size."); in mode 2 a result buffer below 6272 bytes ("invalid
 * feature buffer len for pr only task."); in modes 0 and 1 a null bbox or
 * zero person_num ("invalid bbox/socres/person_num."), a person buffer
 * below min(person_num, 5) slots ("person buf too small."), a result
 * buffer below person_num x 6272 bytes ("feature buf too small.") and, in
 * mode 1, a box outside the frame or empty ("invalid person box %u."). */
KORA_API int task_pr_check(void *param);
/* Runs the task on the worker thread.  0, or -1 after a message: the
 * network not loaded ("get pr network input desc failed."), an input that
 * does not fit a person slot or the network's own input buffer (a geometry
 * of odd height), detection failing in mode 0 ("do object
 * detect failed.": bbox and person_num stay), a failing mode 2, or in mode
 * 3 the first thumbnail that fails ("kora do one person attribute
 * recognize failed!"; the results before it stay written, none after it
 * is made).  Dropped persons do not fail the task. */
KORA_API int task_pr_proc(void *param);
/* Runs network 29 on one thumbnail: its `size` bytes are copied into the
 * network's input buffer (NV12 of the network's geometry; a shorter
 * thumbnail leaves the rest of the buffer as it was) and the raw output
 * (no normalisation) is written to result->data, result->size being its
 * capacity on entry and the bytes written on return.  0, or -1 after an
 * error message: null arguments ("Invalid args."), the network not loaded
 * ("get pr network input desc failed.", "get pr network input failed."), a
 * thumbnail larger than the network input ("person thumb of %u bytes is
 * larger than the pr network input of %u bytes."), a failed run.  Nothing
 * is written on failure.  Worker thread. */
KORA_API int task_one_person_attr(const uint8_t *thumb, uint32_t size, KORA_ATTR_RESULT *result);

KORA_EXTERN_C_END

#endif
