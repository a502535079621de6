/* The object detection task family (KORA_TASK_OD): a detector network on
 * one NV12 frame, with results under class codes that are the same for
 * every detector model.  Flag bits KORA_TASK_FLAG(KORA_TASK_OD), and those
 * of the face landmark and face recognition tasks, select its init; a proc
 * without it initialises the family itself.
 *
 * Class codes: 0 pedestrian (checked by the person classification network,
 * id 28, when it is loaded), 1 the class whose overlapping boxes are
 * thinned, 2 face; the others as the detector's class map or the built-in
 * table give them (up to 12). */
#ifndef KORA_TASKS_OD_H
#define KORA_TASKS_OD_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

/* Parameter record of KORA_TASK_OD.  The face and person tasks run object
 * detection themselves, on the worker, with a record that is zero except
 * for the fields from net_id to img_size. */
typedef struct KORA_OD_PARAM {
    uint32_t net_id;        /* detector network id (0..43) */
    float score_thresh;     /* results score at least this */
    KORA_OBJECT *objects;   /* out: results, `object_num` places */
    uint16_t object_num;    /* in: capacity (non-zero); out: number of results */
    KORA_BUFFER in_buf;     /* the NV12 frame; even_up(stride) x even_up(height) x 3 / 2 bytes;
                               with the network's geometry (and a physical address) the
                               accelerator reads it in place */
    KORA_IMG_SIZE img_size; /* its geometry: width and height 24..1920, stride >= width */
    KORA_BUFFER rsv_buf;    /* reserved, not read; leave zero */
    KORA_IMG_SIZE rsv_size; /* reserved, not read; leave zero */
    /* Lens correction, for frames of exactly the network's input geometry:
     * non-zero undistort_en with undistort_skip 0 corrects the frame. */
    uint8_t undistort_en;
    uint8_t undistort_mode;      /* 0 pinhole (k1, k2, p1, p2), else fisheye (k1..k4) */
    const double *camera_matrix; /* 9 doubles, row-major; fx, cx, fy, cy are read */
    const double *dist_coeffs;   /* 4 doubles */
    uint8_t undistort_skip;
    /* Region of interest: with roi.xmax non-zero the region (inside 0..1,
     * min < max) is cut and enlarged to the whole network input, and each
     * result coordinate c is reported as roi.xmin (or ymin) + roi_scale x c
     * (roi_scale finite and positive; read only with a region). */
    float roi_scale;
    KORA_BOX roi;
    /* Size filter: a result whose class code is filter_classes[k] is dropped
     * when narrower than min_sizes[2k] or lower than min_sizes[2k + 1]
     * (normalised).  filter_num 0 disables it. */
    const double *min_sizes;
    const uint8_t *filter_classes;
    uint8_t filter_num;
    /* KORA_ROTATE_TYPE applied to pedestrian crops before they are
     * classified; 3 (KORA_ROTATE_NONE) takes them as they are. */
    uint8_t ped_rotate;
} KORA_OD_PARAM;

/* Allocates the decoder's output buffer; 0 at once when it exists, or -1. */
KORA_API int task_od_init(void);
/* Releases it; harmless without init.  Returns 0. */
KORA_API int task_od_deinit(void);
/* `param` is a KORA_OD_PARAM.  The check refuses (info message, -1) a null
 * record, a null result array, zero capacity or a null frame ("invalid io
 * buffer."), a frame geometry outside the limits above or larger than its
 * buffer ("invalid od input image size."), a region outside 0..1 or
 * inverted ("invalid od roi."), with a region a roi_scale that is NaN,
 * infinite or not positive ("invalid od roi scale."), a size filter
 * without its arrays ("invalid od size filter.") and a correction without
 * camera matrix or coefficients ("invalid od undistort param."). */
KORA_API int task_od_check(void *param);
/* Runs the detector and writes objects[0 .. object_num - 1] (box clamped to
 * 0..1, score, class code, valid 1, or valid 0 for a pedestrian that the
 * person classification network rejects; the first two pedestrians are
 * checked) and object_num.  0, or -1 after logging why; when the pedestrian
 * check fails the results written so far stay.  The proc repeats the
 * check's refusals (under its own name) for callers that come without the
 * queue.  A detector or pedestrian classifier whose input geometry has
 * an odd height is refused (error "network input of %ux%u needs %llu bytes,
 * its input buffer holds %u.") when a frame, region or crop must be
 * resized into its input, and a detector of odd width when a region is cut
 * from a frame that was resized or corrected into its input: the runtime's
 * input buffer, width x height x 3 / 2 bytes, cannot hold that picture.
 * Worker thread. */
KORA_API int task_od_proc(void *param);

KORA_EXTERN_C_END

#endif
