/* Decoding of network outputs after a forward pass.
 *
 * YOLOV5 and YOLOV6 detectors are decoded on the CPU into at most 50 scored
 * boxes, sorted by score and thinned by per-class non-maximum suppression;
 * every other model delivers its raw output layers as floats, end to end.
 * Runs on the worker thread, without allocating. */
#ifndef KORA_NETWORK_POST_H
#define KORA_NETWORK_POST_H

#include "kora/network/network.h"

KORA_EXTERN_C_BEGIN

/* Most candidates collected per forward pass, and most results written. */
#define YOLO_MAX_CANDIDATES 500
#define YOLO_MAX_RESULTS 50

/* A candidate in a slot's net_spec area, in pixels of the network input. */
typedef struct YOLO_BOX {
    float xmin;
    float ymin;
    float xmax;
    float ymax;
    float score;
    int32_t cls;        /* class index of the model */
    int32_t suppressed; /* 1 once suppression removed it */
} YOLO_BOX;

/* One decoded detection in the caller's output buffer: coordinates divided
 * by the input width or height (normalised, not clamped), score, and the
 * model's class index as a float.  24 bytes. */
typedef struct YOLO_RESULT {
    float xmin;
    float ymin;
    float xmax;
    float ymax;
    float score;
    float cls;
} YOLO_RESULT;

/* Converts the output layers of a network that has just run into `out`
 * (capacity in out->size on entry, bytes written on return).  0, or -1 when
 * the outputs do not fit or do not match the descriptor. */
KORA_API int post_forward(KORA_HW_NET *net, KORA_NET_DESC *desc, unsigned id, KORA_BUFFER *out);

/* Converts `count` fixed-point elements to floats: the element kind is
 * (format >> 16) & 0x1FF (0x108 signed 8-bit, 0x110 signed 16-bit), the
 * shift the low byte of `format` as a signed number.  Another kind is
 * logged and leaves `dst` as it was.  Returns 0. */
KORA_API int vendor_ai_cpu_util_fixed2float(const void *src, uint32_t format, float *dst,
                                            unsigned count, float scale);

/* Decode `yolo->bottom_num` float layers into `cand` (500 places) and write
 * the survivors to `out`.  0, or -1 when they would not fit in out->size. */
KORA_API int post_proc_yolov5(YOLO_DESC *yolo, float **layers, YOLO_BOX *cand, KORA_BUFFER *out,
                              float height, float width);
KORA_API int post_proc_yolov6(YOLO_DESC *yolo, float **layers, YOLO_BOX *cand, KORA_BUFFER *out,
                              float height, float width);

/* Best class of one record: *score = *obj x the highest class score (the
 * first of equal maxima), *cls its index.  Returns 0. */
KORA_API int yolo_class_argmax(const float *obj, const float *scores, int class_num, float *score,
                               int *cls);
/* Exchanges `words` 32-bit words between two records.  Returns 0. */
KORA_API int yolo_swap_box(void *a, void *b, unsigned words);
/* Sorts boxes lo..hi (inclusive) by descending score, without recursion.
 * Returns 0. */
KORA_API int yolo_descending_sort_box(YOLO_BOX *boxes, int lo, int hi, unsigned words);
/* Marks every box that overlaps a higher-ranked, unsuppressed box of its
 * class by at least `threshold` IoU.  Returns 0. */
KORA_API int yolo_non_maximum_suppression(YOLO_BOX *boxes, unsigned n, float threshold);
/* Intersection over union; 0 for a degenerate box (logged). */
KORA_API float calc_iou_xyxy(YOLO_BOX a, YOLO_BOX b);

KORA_EXTERN_C_END

#endif
