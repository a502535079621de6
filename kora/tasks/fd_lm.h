/* Face detection with five landmarks (KORA_TASK_FD_LM), and the face record
 * that the face tasks fill and read. */
#ifndef KORA_TASKS_FD_LM_H
#define KORA_TASKS_FD_LM_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

/* One face, 76 bytes.  Face detection writes the angles (when head pose is
 * asked for) and `landmarks`; the face landmark task writes everything; the
 * other fields keep what the caller left there.  Angles are in degrees; all
 * three are 90 when the pose could not be estimated or the landmarks were
 * judged unreliable. */
typedef struct KORA_FACE_INFO {
    float yaw;
    float pitch;
    float roll;
    KORA_POINT_U16 landmarks[5];      /* pixels of the full frame */
    float fcls_score[2];              /* face classification network 21 */
    float fmcls_score[2];             /* second face classification network 22 */
    KORA_POINT_U16 snap_landmarks[5]; /* pixels of the face snapshot */
    uint16_t snap_box[4];             /* x0, y0, x1, y1 in snapshot pixels */
} KORA_FACE_INFO;

KORA_STATIC_ASSERT(sizeof(KORA_FACE_INFO) == 76, "KORA_FACE_INFO is 76 bytes");

/* Parameter record of KORA_TASK_FD_LM.
 *
 * The detector's output is read as records of 15 floats, sorted by
 * descending score: box xmin, ymin, xmax, ymax, score, then the landmarks
 * x0, y0 .. x4, y4, all normalised to 0..1; the first face scored below
 * `score_thresh` ends the list.  Face i is written to objects[i] (class 2,
 * `valid` untouched), boxes[i] and faces[i]; boxes are clamped to 0..1.
 *
 * Face images, when `face_img_buf.va` is set, are NV12 of
 * `face_img_size` width W and height H with stride W, packed one after
 * another: face i starts at i * even_up(W) * even_up(H) * 3 / 2; a
 * non-zero `face_img_buf.size` must hold `face_num` of them (0: the caller
 * sized the buffer, see KORA_BUFFER).  They are cut from `frame_buf`
 * (whose pixels the landmarks count in; its size likewise 0 or its
 * length), aligned to the detector's template when `face_correct` is set,
 * else cropped with a 2.5 % margin and scaled nearest-neighbour. */
typedef struct KORA_FD_LM_PARAM {
    int32_t net_id;              /* detector network id (0..43) */
    KORA_OBJECT *objects;        /* out: one object per face */
    uint16_t object_num;         /* in: non-zero; out: faces written */
    KORA_BOX *boxes;             /* out: face boxes, normalised */
    KORA_FACE_INFO *faces;       /* out: face records */
    float score_thresh;          /* lowest accepted score */
    uint16_t face_num;           /* in: capacity of objects, boxes, faces (0: the detector runs,
                                    nothing is written into them); out: faces written */
    KORA_BUFFER det_buf;         /* frame given to the detector (NV12); with the network's
                                    geometry it is read as it is, else resized */
    KORA_IMG_SIZE det_size;      /* its geometry: width and height 24..1920, stride >= width */
    KORA_BUFFER frame_buf;       /* full-resolution frame (NV12); read only for face images */
    KORA_IMG_SIZE frame_size;    /* its geometry; the landmarks count in its pixels */
    KORA_BUFFER face_img_buf;    /* out: face images, or va null for none */
    KORA_IMG_SIZE face_img_size; /* width and height of each face image */
    uint8_t head_pose;           /* non-zero: estimate yaw, pitch, roll */
    uint8_t face_correct;        /* non-zero: aligned face images, else crops */
} KORA_FD_LM_PARAM;

/* Allocates the detector's 3000-byte output buffer and builds the shared
 * head pose model; 0 at once when the buffer exists.  0 or -1.  The first
 * task_fd_lm_proc calls it; the engine does not. */
KORA_API int task_fd_lm_init(void);
/* Releases the buffer and the head pose model (of every face task).  0. */
KORA_API int task_fd_lm_deinit(void);
/* Caller's thread: refuses a record the task cannot run on safely.  `param`
 * is a KORA_FD_LM_PARAM.  Refuses (info message, -1) a null record
 * ("invalid param."), a null objects array, zero object_num, a null
 * detection frame, or with a non-zero face_num a null boxes or faces array
 * ("invalid io buffer."), a detection frame outside the limits above or
 * larger than its buffer of even_up(stride) x even_up(height) x 3 / 2 bytes
 * ("invalid od input image size."); with face images (and a non-zero
 * face_num), a null or empty full frame, one with a stride below its width
 * or larger than its buffer of non-zero size ("invalid frame image
 * size."), a face image width or height of 0 or above 4096 ("invalid face
 * image size.") and a face image buffer of non-zero size below face_num
 * images ("face image buffer of %u bytes too small for %u faces."). */
KORA_API int task_fd_lm_check(void *param);
/* Worker thread: runs the task.  0, or -1 with the faces completed before
 * the failure written and counted.  Callers may call it directly, without the
 * queue: the proc repeats the checks of the output arrays, the face images and the
 * detection frame (not those of objects and object_num).  A detector whose
 * input geometry has an odd height is refused when the frame must be
 * resized into its input (the runtime's input buffer, width x height x 3 / 2 bytes,
 * cannot hold the resized frame). */
KORA_API int task_fd_lm_proc(void *param);

KORA_EXTERN_C_END

#endif
