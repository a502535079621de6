/* The vehicle attribute task family (KORA_TASK_VTC): the vehicle attribute
 * network (id 35, "/etc/plugins/vehicle_attribute_classification.bin").
 * The family holds no state and the queue does not initialise it.
 *
 * Pixel format: every picture of this task is NV12 (luma plane, then the
 * interleaved chroma pairs at data + stride x even_up(height)), the format
 * the network is fed: the background frame, the vehicle image and the
 * thumbnails.  A thumbnail is 128 x 128 pixels with rows of 128 bytes,
 * KORA_VTC_THUMB_BYTES (24576) bytes, and thumbnail i lies at thumbs +
 * KORA_VTC_THUMB_SLOT x i; the rest of each slot is not touched.
 *
 * Modes (field `mode`):
 *   TASK_VTC_ALL            refused;
 *   TASK_VTC_THUMB          thumbnails of the vehicles boxes[0 .. vehicle_num
 *                           - 1] cut from the background frame and scaled
 *                           (bilinear) to 128 x 128;
 *   TASK_VTC_ONE_VEHICLE    two attributes of the vehicle image (the network
 *                           answers 15 scores): attr_idx[0] the 0-based
 *                           index of the best of scores 0..5, attr_idx[1]
 *                           of scores 6..14, with their scores;
 *   TASK_VTCBO_ONE_VEHICLE  four attributes (90 scores), 1-based indexes:
 *                           attr_idx[3] from scores 0..1, [0] from 2..7,
 *                           [1] from 8..16, [2] from 17..89;
 *   TASK_VTC_ATTR           the 15 raw scores of each prepared thumbnail:
 *                           thumbnail i (its first thumb_len bytes, the
 *                           network's input as it is) gives the floats
 *                           attr_out[15 i .. 15 i + 14], i.e. vehicle i's
 *                           record of 60 bytes at attr_out + 60 x i.
 * In every arg-max the first of equal maxima wins.  The vehicle image is
 * used as it is when it has the network's geometry (with a physical address
 * in place), else scaled to it (nearest neighbour). */
#ifndef KORA_TASKS_VTC_H
#define KORA_TASKS_VTC_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

typedef enum KORA_VTC_MODE {
    TASK_VTC_ALL = 0,
    TASK_VTC_THUMB = 1,
    TASK_VTC_ONE_VEHICLE = 2,
    TASK_VTCBO_ONE_VEHICLE = 3,
    TASK_VTC_ATTR = 4
} KORA_VTC_MODE;

/* Vehicles of one thumbnail task at most. */
#define KORA_VTC_MAX_VEHICLES 5
/* Thumbnail geometry and placement. */
#define KORA_VTC_THUMB_WIDTH 128
#define KORA_VTC_THUMB_HEIGHT 128
#define KORA_VTC_THUMB_BYTES (KORA_VTC_THUMB_WIDTH * KORA_VTC_THUMB_HEIGHT * 3 / 2)
#define KORA_VTC_THUMB_SLOT 65536
/* Scores of the two networks; mode 4 writes KORA_VTC_SCORES floats per
 * vehicle. */
#define KORA_VTC_SCORES 15
#define KORA_VTCBO_SCORES 90

/* Parameter record of KORA_TASK_VTC. */
typedef struct KORA_VTC_PARAM {
    uint32_t mode; /* KORA_VTC_MODE */
    /* Vehicles: 1..5 in mode 1; any number in mode 4 (0 does nothing). */
    uint16_t vehicle_num;
    /* Mode 1: vehicle boxes, normalised to the background frame, each
     * inside 0..1 with min < max. */
    KORA_BOX boxes[KORA_VTC_MAX_VEHICLES];
    int32_t attr_idx[4]; /* out (modes 2, 3): winning class of each attribute */
    float attr_score[4]; /* out (modes 2, 3): its score */
    /* Out (mode 4): vehicle_num x 15 floats. */
    float *attr_out;
    /* Modes 2 and 3: the vehicle image (NV12), width and height 8..1920,
     * stride >= width, even_up(stride) x even_up(height) x 3 / 2 bytes. */
    KORA_BUFFER vehicle_buf;
    KORA_IMG_SIZE vehicle_size;
    /* Modes 0 and 1: the background frame (NV12), stride >= width > 0,
     * height > 0, even_up(stride) x even_up(height) x 3 / 2 bytes. */
    KORA_BUFFER bg_buf;
    KORA_IMG_SIZE bg_size;
    /* Out (mode 1), in (mode 4): thumbnail slots, KORA_VTC_THUMB_SLOT bytes
     * apart. */
    uint8_t *thumbs;
    /* Mode 4: bytes of each thumbnail given to the network, 1 ..
     * KORA_VTC_THUMB_SLOT and at most the network's input length. */
    uint32_t thumb_len;
} KORA_VTC_PARAM;

#if UINTPTR_MAX == 0xFFFFFFFFu
KORA_STATIC_ASSERT(offsetof(KORA_VTC_PARAM, boxes) == 8 &&
                       offsetof(KORA_VTC_PARAM, attr_out) == 120 &&
                       offsetof(KORA_VTC_PARAM, vehicle_buf) == 128 &&
                       offsetof(KORA_VTC_PARAM, bg_buf) == 168 &&
                       offsetof(KORA_VTC_PARAM, thumbs) == 204,
                   "KORA_VTC_PARAM layout on the camera");
#endif

/* Init returns 0, deinit does nothing. */
KORA_API int task_vtc_init(void);
KORA_API void task_vtc_deinit(void);
/* `param` is a KORA_VTC_PARAM.  Refuses (-1): a null record ("Invalid
 * param!"); in modes 2 and 3 (info) a null vehicle image ("Invalid thumb
 * address!") or one outside the limits above ("Invalid vtc input image
 * size!"); in modes 0 and 1 (error) a null background ("NULL bg
 * address!"), one outside the limits above ("Bg img size is invalid for
 * task_vtc!"), a vehicle_num of 0 or above 5 ("Invalid detected vehicle
 * num!"), null thumbnails ("NULL kora ring vehicle thumb address!") or a box
 * outside the frame or empty ("Invalid vehicle box %u.").  Other modes pass
 * (their proc answers). */
KORA_API int task_vtc_check(void *param);
/* Runs the task on the worker thread.  0, or -1 after a message: mode 0
 * ("TASK_VTC_ALL mode is currently not support."), a mode above 4 ("Unknow
 * VTC task type!"), the network not loaded, a failing resize or run, a
 * network input of odd height that a vehicle image must be resized into
 * (error "network input of %ux%u needs %llu bytes, its input buffer holds
 * %u.": the runtime's buffer of width x height x 3 / 2 bytes cannot hold
 * it), a
 * network answering another number of scores, and in mode 4 a null
 * thumbnail or output or thumb_len out of bounds ("NULL param!", "thumb len
 * %u is out of 1..%u bytes.").  Mode 1 and mode 4 stop at the first failing
 * vehicle; the vehicles before it keep their results. */
KORA_API int task_vtc_proc(void *param);

KORA_EXTERN_C_END

#endif
