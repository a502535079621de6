/* Face image quality grades.
 *
 * kora_iqa grades how usable one face picture is for recognition: it cuts
 * the face region around the five landmarks, reduces it to a 40 x 40 luma
 * patch (so that the cost does not depend on the face size) and scores
 * sharpness, pose, brightness, left-right balance, box aspect and face size.
 * No function here keeps state; each call allocates its own working memory,
 * so they may run on any thread. */
#ifndef KORA_QUALITY_QUALITY_H
#define KORA_QUALITY_QUALITY_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

/* Twelve grades of one face, each 0..100.  kora_iqa writes bytes 5..11
 * (clearing them first) and leaves bytes 0..4, which the face recognition
 * task fills, alone. */
typedef struct KORA_FACE_QUALITY {
    uint8_t pitch_score; /* (1 - pitch / 90) * 100 */
    uint8_t yaw_score;
    uint8_t roll_score;
    uint8_t angle_score; /* mean of the yaw and pitch scores */
    uint8_t fas_flag;    /* anti-spoofing result */
    uint8_t sharpness;
    uint8_t pose;
    uint8_t brightness;
    uint8_t symmetry;
    uint8_t aspect;
    uint8_t size;
    uint8_t total;
} KORA_FACE_QUALITY;

KORA_STATIC_ASSERT(sizeof(KORA_FACE_QUALITY) == 12, "KORA_FACE_QUALITY is twelve bytes");

/* A signed pixel position, the origin of img_crop_kora_iqa. */
typedef struct KORA_POINT_S16 {
    int16_t x;
    int16_t y;
} KORA_POINT_S16;

/* Grades one face.  `data` is an img_w x img_h picture with packed rows:
 * one 8-bit luma plane when is_luma is non-zero, else 3-byte R, G, B pixels.
 * face_w and face_h are the face box in pixels (size and aspect grades);
 * `landmarks` the five landmarks in picture pixels, rewritten on success to
 * their places in the 40 x 40 patch; angles[0] is yaw and angles[1] pitch
 * in degrees.  Returns 0, or -1 for a null pointer, a zero size or an
 * allocation failure; after a failure past the argument checks bytes 5..11
 * of `result` are zero, and the landmarks are always left unchanged. */
KORA_API int kora_iqa(const uint8_t *data, uint8_t is_luma, uint32_t face_w, uint32_t face_h,
                      uint32_t img_w, uint32_t img_h, KORA_POINT_U16 *landmarks,
                      const float *angles, KORA_FACE_QUALITY *result);

/* Copies the dst->width x dst->height block whose top-left corner is
 * `origin` out of `src`.  Both images have packed rows of width * bpp bytes
 * (their strides are not used).  Returns 0, or -1 (logged) unless the block
 * lies wholly inside the source and no size is 0. */
KORA_API int img_crop_kora_iqa(KORA_IMAGE *dst, KORA_POINT_S16 origin, const KORA_IMAGE *src,
                               uint32_t bpp);

/* Bilinear resize of one 8-bit plane in 7-bit fixed point, rows addressed by
 * each image's stride; equal sizes copy.  The destination is at most
 * 512 x 512.  Returns 0, or -1 (logged) for a null image or a size of 0 or
 * above the limit. */
KORA_API int img_resize_bl_only_y(const KORA_IMAGE *src, KORA_IMAGE *dst);

/* out[i * width + j] = |sum of kernel[3a + b] * src[i + a - 1][j + b - 1]|
 * over a, b in 0..2, correlating the width x height 8-bit image `src`
 * (packed rows) with the nine kernel values; pixels beyond an edge repeat
 * the edge.  Sums wrap at 32 bits.  Returns 0 (nothing is written for an
 * empty size), or -1 when out, src or kernel is null. */
KORA_API int kora_filter_cal_fast(uint32_t *out, int width, int height, const uint8_t *src,
                                  const int32_t *kernel);

KORA_EXTERN_C_END

#endif
