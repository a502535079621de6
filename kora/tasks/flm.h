/* The face landmark task (KORA_TASK_FLM): per face found by a detector, the
 * two face classifiers, dense landmarks with five key points, head pose, and
 * a face snapshot. */
#ifndef KORA_TASKS_FLM_H
#define KORA_TASKS_FLM_H

#include "kora/core/records.h"
#include "kora/tasks/fd_lm.h"

KORA_EXTERN_C_BEGIN

/* Network ids of the face landmark task. */
#define KORA_NET_FCLS 21  /* face classification, two scores */
#define KORA_NET_FMCLS 22 /* second face classification, two scores */
#define KORA_NET_FLM 23   /* dense face landmarks */

/* Parameter record of KORA_TASK_FLM.
 *
 * Faces are processed in order; a face whose processing fails is dropped
 * and the kept ones move to the front of `boxes` and `faces`, keeping their
 * order.  Boxes are normalised and must lie inside the frame.
 *
 * The landmark network's output is read as its points one after another,
 * 2 + `lm_extra` floats each (x, y normalised to the network input, then the
 * extra values); its points 96, 97, 54, 76 and 82 are the five key points.
 *
 * Snapshots, when `snap_buf.va` is set: the k-th kept face's snapshot is an
 * NV12 image with stride even_up(its width), at snap_buf.va + k *
 * even_up(snap_size.stride) * even_up(snap_size.height) * 3 / 2; a
 * non-zero `snap_buf.size` must hold `face_num` such slots (0: the caller
 * sized the buffer, see KORA_BUFFER; `frame_buf.size` likewise 0 or its
 * length).  Its width and height go to snap_w_out[k] and snap_h_out[k],
 * which are then required. */
typedef struct KORA_FLM_PARAM {
    KORA_BOX *boxes;       /* in/out: face boxes, normalised */
    KORA_FACE_INFO *faces; /* in/out: one record per face */
    uint16_t face_num;     /* in: faces; out: faces kept */
    KORA_BUFFER frame_buf; /* the frame (NV12) */
    KORA_IMG_SIZE frame_size;
    KORA_BUFFER snap_buf;    /* out: snapshots, or va null for none */
    KORA_IMG_SIZE snap_size; /* stride: slot pitch; width, height: the fixed size or the limit */
    uint8_t
        face_correct;    /* non-zero: snapshots aligned to g_dst_flm_norm (needs snap_fixed_size) */
    float snap_expand_x; /* snapshot margins; both <= 0: none */
    float snap_expand_y;
    uint8_t snap_fixed_size; /* non-zero: every snapshot is exactly snap_size */
    uint8_t
        snap_keep_aspect; /* non-zero: widen the snapshot box to the snapshot's shape and size */
    uint32_t *snap_w_out; /* out: per kept face, the snapshot width */
    uint32_t *snap_h_out; /* out: per kept face, the snapshot height */
    uint8_t fcls_enable;  /* run network 21 */
    uint8_t fmcls_enable; /* run network 22 */
    uint8_t flm_enable;   /* run the landmark network (pose and snapshots need it) */
    double lm_conf_min;   /* accepted landmark confidence; off unless max > min */
    double lm_conf_max;
    uint8_t lm_extra;    /* values per landmark point beyond x and y, 0..2 */
    int32_t rotate_type; /* KORA_ROTATE_TYPE that turns faces upright; 3 for none */
    int32_t resize_mode; /* KORA_RESIZE_BL or KORA_RESIZE_NN */
} KORA_FLM_PARAM;

/* Allocates the landmark output buffer (if absent) and builds the shared
 * head pose model.  0 or -1. */
KORA_API int task_flm_init(void);
/* Releases the buffer and the head pose model (of every face task).  0. */
KORA_API int task_flm_deinit(void);
/* Caller's thread: refuses a record the task cannot run on safely.  `param`
 * is a KORA_FLM_PARAM.  Refuses (info message, -1) a null record ("invalid
 * param."), null boxes, faces or frame, or face_num 0 ("invalid io
 * buffer."), a frame of width or height outside 24..1920, a stride below
 * the width or a buffer of non-zero size below even_up(stride) x
 * even_up(height) x 3 / 2 bytes ("invalid flm input image size."), a box
 * not inside the frame with min < max ("face box %u outside the frame."),
 * lm_extra above 2 ("invalid lm_extra %u."), and with snapshots a snapshot
 * width or height of 0 or above 4096 or a stride below the width ("invalid
 * snapshot size.") or a snapshot buffer of non-zero size below face_num
 * slots ("snapshot buffer of %u bytes too small for %u faces."). */
KORA_API int task_flm_check(void *param);
/* Worker thread: runs the task; 0 once it runs (failing faces are dropped),
 * -1 for a record it refuses.  Callers may call it directly, without the
 * queue: the proc returns 0 at once for face_num 0, refuses what the check refuses except a
 * box outside the frame, which drops that face (same message).  A network
 * whose input geometry has an odd height drops every face that would be
 * resized into its input (the runtime's input buffer, width x height x 3 /
 * 2 bytes, cannot hold the image). */
KORA_API int task_flm_proc(void *param);

/* Shrinks w x h by one factor to fit max_w x max_h (never enlarges), then,
 * with `align`, rounds the width up to a multiple of 16 and the height to a
 * multiple of 2.  Writes the size through the outputs that are not null and
 * returns the width. */
KORA_API uint32_t rescale_size_below_thresh(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h,
                                            uint8_t align, uint32_t *out_w, uint32_t *out_h);

KORA_EXTERN_C_END

#endif
