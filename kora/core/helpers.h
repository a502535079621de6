/* Public utility entry points: feature comparison, face quality, and thin
 * wrappers of the image primitives that take a pointer plus a KORA_IMG_SIZE.
 * None of them touches the accelerator or engine state, so they may be
 * called from any thread at any time, before kora_ctx_init too.  Every
 * failure is logged as an error under the function's own name. */
#ifndef KORA_CORE_HELPERS_H
#define KORA_CORE_HELPERS_H

#include "kora/core/records.h"
#include "kora/quality/quality.h"

KORA_EXTERN_C_BEGIN

/* Similarity of two 512-float face features: their dot product (summed in
 * index order in single precision) clamped to 0..1, the cosine similarity
 * for unit-length features.  -1.0 when an array is null or len (in bytes)
 * is not KORA_FACE_FEATURE_BYTES. */
KORA_API float kora_cmp_face_feature(const float *a, const float *b, uint32_t len);

/* The same for 1536-float person features (len KORA_PERSON_FEATURE_BYTES). */
KORA_API float kora_cmp_person_feature(const float *a, const float *b, uint32_t len);

/* The record of kora_face_iqa. */
typedef struct KORA_FACE_IQA_PARAM {
    uint8_t *data;               /* in: the face picture, packed rows */
    uint32_t img_w;              /* in: picture width */
    uint32_t img_h;              /* in: picture height */
    uint32_t face_w;             /* in: face box width in pixels */
    uint32_t face_h;             /* in: face box height in pixels */
    KORA_FACE_QUALITY quality;   /* out: grades (bytes 5..11) */
    float angles[3];             /* in: yaw, pitch, roll in degrees */
    KORA_POINT_U16 landmarks[5]; /* in/out: picture pixels in, patch pixels out */
    uint8_t is_luma;             /* in: non-zero: 8-bit luma; zero: R, G, B bytes */
} KORA_FACE_IQA_PARAM;

/* kora_iqa (quality.h) on the record's fields.  Returns its result, or -1
 * for a null record. */
KORA_API int kora_face_iqa(KORA_FACE_IQA_PARAM *p);

/* img_resize_bl / img_resize_nn (image.h) of the NV12 frame at src with
 * geometry *src_size into dst with geometry *dst_size.  Returns the
 * primitive's result, or -1 when a pointer is null. */
KORA_API int kora_img_resize_bl(const uint8_t *src, const KORA_IMG_SIZE *src_size, uint8_t *dst,
                                const KORA_IMG_SIZE *dst_size);
KORA_API int kora_img_resize_nn(const uint8_t *src, const KORA_IMG_SIZE *src_size, uint8_t *dst,
                                const KORA_IMG_SIZE *dst_size);

/* crop_image (image.h) of the NV12 frame {src, *src_size} into the frame
 * {*dst, *dst_size} at the normalised origin of *box.  A region that the
 * crop refuses is only logged by it (the destination is then untouched)
 * and still returns 0.  -1 when a pointer, or *dst, is null. */
KORA_API int kora_crop_img(const uint8_t *src, const KORA_IMG_SIZE *src_size, uint8_t **dst,
                           KORA_IMG_SIZE *dst_size, const KORA_BOX *box);

/* image_crop_and_rotate (image.h) of the region *box of {src, *src_size}
 * into {*dst, *dst_size}, turned by the low 8 bits of `type`
 * (KORA_ROTATE_TYPE).  The caller gives the destination the turned size of
 * the region (kora_get_rotate_size).  Returns 0 whatever the primitive
 * returned; -1 when a pointer, or *dst, is null. */
KORA_API int kora_image_crop_and_rotate(const uint8_t *src, const KORA_IMG_SIZE *src_size,
                                        uint8_t **dst, KORA_IMG_SIZE *dst_size, const KORA_BOX *box,
                                        int type);

/* Intersection over union of two boxes in the same units (get_iou). */
KORA_API float kora_get_iou(KORA_BOX a, KORA_BOX b);

/* The size of *size turned by `type`: quarter turns write its height to
 * *w_out and its width to *h_out, the other known types width and height;
 * each as value_size bytes (4 for 32-bit, 2 for 16-bit outputs).  Returns
 * 0, also for an unknown type, which writes nothing; -1 (logged) for a null
 * pointer or a value size above 4. */
KORA_API int kora_get_rotate_size(const KORA_IMG_SIZE *size, void *w_out, void *h_out, int type,
                                  uint8_t value_size);

/* Grows *src by the ratios rx and ry into *dst, kept inside the frame
 * (bbox_expand_auto_pad without minimum sizes or aspect). */
KORA_API void kora_bbox_expand_auto_pad(const KORA_BOX *src, KORA_BOX *dst, float rx, float ry);

KORA_EXTERN_C_END

#endif
