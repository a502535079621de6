/* The face recognition task (KORA_TASK_FR): 512-float face features for
 * matching with kora_cmp_face_feature, with the per-face filters, quality
 * grades and letterboxed face images that go with them.  Flag bit
 * KORA_TASK_FLAG(KORA_TASK_FR) selects its init (and object detection's);
 * a proc without it initialises the family itself.
 *
 * Sub-types (field `fr_type`):
 *   TASK_FR_ALL     the whole chain on one NV12 frame: object detection
 *                   (the first loaded of networks 0, 4, 7, 16; a frame that
 *                   is not 16:9 is first placed at the top-left of a 16:9
 *                   canvas), the face landmark task (network 23, upright
 *                   faces) on the faces found, then TASK_FR_NO_DET;
 *   TASK_FR_NO_DET  the caller gives face boxes and face records (from the
 *                   face detection or face landmark task);
 *   TASK_FR_ONLY    one face image (frame_buf) in, one feature out.
 *
 * Per face (TASK_FR_NO_DET, and TASK_FR_ALL after detection), at most
 * KORA_FR_MAX_FACES in input order; a face that fails a step is dropped:
 *   1. size gate: the box must be 24..1920 pixels wide and 24..1080 high
 *      (dropped without a message);
 *   2. with `angle_filter`: |yaw| and |pitch| of the face record at most 20,
 *      and the face not a back face (fcls_score[0] > fcls_score[1]);
 *   3. head pose of the record's landmarks on the face crop; with
 *      `angle_filter` it must be near frontal;
 *   4. angle scores: (1 - |angle| / 90) x 100 for yaw, pitch and roll, and
 *      angle_score their yaw and pitch mean;
 *   5. with face_img_buf.va: the face image, letterboxed (below);
 *   6. with `fas_enable`: the anti-spoof network (25) on the face grown by
 *      2.7; a second output above 0.75 passes, anything else (a failed run
 *      too) sets fas_flag and the face is kept without a feature;
 *   7. the face aligned to g_dst_flm_norm at the recognition network's (26)
 *      input, quality grading (kora_iqa) and the feature, normalised to unit
 *      length.
 *
 * Outputs are compacted: the k-th kept face has boxes[k], faces[k],
 * qualities[k], out_boxes[k], out_faces[k], face image k, feature k and
 * bit k of feature_mask, so every output of one face sits at one index.
 * A face the anti-spoof check rejected is kept with fas_flag 1 and its bit
 * set; its feature slot is zero-filled and quality bytes 5..11 are zero.
 *
 * Face image k (letterbox): the box grown by 20 % is widened (or heightened)
 * to the output's shape where the frame allows.  A box narrower than the
 * output that the frame cannot widen enough loses height when the face
 * still fits, else is padded left and right; a box as wide or wider that
 * the frame cannot heighten enough keeps its width and is padded top and
 * bottom.  Bands are black luma (neutral chroma), the first rounded down
 * to an even number of pixels.  It is NV12 of face_img_size width Ow and
 * height Oh with stride Os, at face_img_buf.va + k x even_up(Os) x
 * even_up(Oh) x 3 / 2; a non-zero face_img_buf.size must hold
 * min(face_num, KORA_FR_MAX_FACES) images (0: the caller sized the buffer,
 * see KORA_BUFFER).  With both out_boxes and out_faces given, out_boxes[k]
 * is the face box normalised to the face image and out_faces[k].landmarks
 * the landmarks in its pixels (the other fields of out_faces are not
 * written).
 *
 * Caller's arrays: boxes, faces and qualities (and out_boxes, out_faces when
 * given) hold min(face_num, KORA_FR_MAX_FACES) entries. */
#ifndef KORA_TASKS_FR_H
#define KORA_TASKS_FR_H

#include "kora/core/records.h"
#include "kora/quality/quality.h"
#include "kora/tasks/fd_lm.h"

KORA_EXTERN_C_BEGIN

typedef enum KORA_FR_TYPE { TASK_FR_ALL = 0, TASK_FR_NO_DET = 1, TASK_FR_ONLY = 2 } KORA_FR_TYPE;

/* Network ids of the face recognition task. */
#define KORA_NET_FAS 25 /* anti-spoof, three floats */
#define KORA_NET_FR 26  /* face recognition, 512 floats */

/* Faces handled per call at most. */
#define KORA_FR_MAX_FACES 5

/* Parameter record of KORA_TASK_FR. */
typedef struct KORA_FR_PARAM {
    uint32_t fr_type;             /* KORA_FR_TYPE */
    float od_thresh;              /* TASK_FR_ALL: object detection score threshold */
    KORA_BOX *boxes;              /* in/out (TASK_FR_ALL: out): face boxes, normalised */
    KORA_BOX *out_boxes;          /* out, optional: face box within face image k */
    KORA_FACE_INFO *faces;        /* in/out; TASK_FR_ONLY reads faces[0].landmarks */
    KORA_FACE_INFO *out_faces;    /* out, optional: landmarks within face image k */
    KORA_FACE_QUALITY *qualities; /* out: one per kept face */
    uint16_t face_num;            /* in: faces (TASK_FR_ALL: most wanted), non-zero; out: kept */
    uint16_t feature_mask;        /* out: bit k for each kept face k */
    uint8_t angle_filter;         /* non-zero: angle, back-face and pose filters */
    uint8_t fas_enable;           /* non-zero: anti-spoof check */
    uint8_t model_version;        /* out: recognition descriptor's "version" x 10 */
    uint8_t face_correct;         /* TASK_FR_ONLY: align with faces[0].landmarks first */
    KORA_BUFFER frame_buf;        /* the NV12 frame; TASK_FR_ONLY: the face image */
    KORA_IMG_SIZE frame_size;     /* width 24..1920, height 24..1080, stride >= width */
    KORA_BUFFER rsv_buf;          /* reserved, not read */
    KORA_IMG_SIZE rsv_size;       /* reserved, not read */
    KORA_BUFFER face_img_buf;     /* out, optional: face images; size 0 or holding the slots */
    KORA_IMG_SIZE face_img_size;  /* Os >= Ow, Ow and Oh 1..4096 when images are asked */
    KORA_BUFFER feature_buf;      /* out: 2048 bytes per face asked (TASK_FR_ONLY: one) */
} KORA_FR_PARAM;

#if UINTPTR_MAX == 0xFFFFFFFFu
KORA_STATIC_ASSERT(offsetof(KORA_FR_PARAM, frame_buf) == 40 &&
                       offsetof(KORA_FR_PARAM, feature_buf) == 160 && sizeof(KORA_FR_PARAM) == 184,
                   "KORA_FR_PARAM layout on the camera");
#endif

/* Builds the shared head pose model; 0 at once when initialised.  0 or -1. */
KORA_API int task_fr_init(void);
/* Releases the head pose model (of every face task); harmless without init. */
KORA_API void task_fr_deinit(void);
/* Caller's thread: refuses (info message, -1) a null record ("invalid
 * param."), a sub-type above 2 ("invalid fr task type."), a null frame or
 * feature buffer ("invalid in_buf/feature_buf address."), a frame geometry
 * outside the limits above or larger than its buffer ("invalid fr input
 * image size."), for TASK_FR_ONLY a feature buffer below 2048 bytes
 * ("invalid feature buffer len for fr only task.") or face_correct without
 * faces ("invalid face info for face correction."), and for the others null
 * boxes, faces or qualities or face_num 0 ("invalid bbox/socres/face_num."),
 * a feature buffer below face_num x 2048 bytes ("feature buf too small."),
 * and with face images a size outside the limits ("Invalid output face
 * image size.") or a buffer of non-zero size below min(face_num, 5) slots
 * ("face image buf too small."). */
KORA_API int task_fr_check(void *param);
/* Worker thread: runs the task (the check above first).  0, or -1 after
 * logging why: a network that is not loaded, a failed detection or
 * landmark step (TASK_FR_ALL), a failed TASK_FR_ONLY step, a recognition
 * model without descriptor, and (error "network input of %ux%u needs %llu
 * bytes, its input buffer holds %u.", before anything is written) a
 * recognition network, or with fas_enable a loaded anti-spoof network,
 * whose input geometry has an odd height: the runtime's input buffer,
 * width x height x 3 / 2 bytes, cannot hold the aligned face or the crop.
 * Dropped faces do not fail the task.  Callers may call it directly,
 * without the queue. */
KORA_API int task_fr_proc(void *param);

KORA_EXTERN_C_END

#endif
