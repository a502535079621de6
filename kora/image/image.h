/* Image primitives on NV12 and RGBA images: resize, crop, copy, padding,
 * box expansion, quarter turns, affine warp and lens undistortion.
 *
 * None of these functions keeps state or a caller's pointer after it
 * returns; they may run on several threads at once on distinct
 * destinations.  A caller must not change the source or use the destination
 * while a call runs.  Sizes are in pixels and strides in bytes; every row is
 * addressed through its own plane's stride.
 *
 * NV12 layout unless a function says otherwise: `height` luma rows of
 * `width` bytes, then a chroma plane at data + stride * even_up(height) of
 * height / 2 rows of width / 2 interleaved byte pairs, with the same stride.
 * RGBA: one plane of `height` rows of `width` four-byte pixels. */
#ifndef KORA_IMAGE_IMAGE_H
#define KORA_IMAGE_IMAGE_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

/* ---- Resize ------------------------------------------------------------ */

/* Interpolation of img_resize and image_crop_and_resize. */
typedef enum KORA_RESIZE_MODE {
    KORA_RESIZE_BL = 0, /* bilinear, 11-bit fixed-point weights */
    KORA_RESIZE_NN = 1  /* nearest neighbour, no half-pixel offset */
} KORA_RESIZE_MODE;

/* Bilinear plane kernels for one, two and four interleaved bytes per pixel
 * (luma, NV12 chroma pairs, RGBA).  Destination pixel centres map onto the
 * source with a half-pixel offset; weights have 11 fractional bits and the
 * result is bit-exact with the scalar definition on every target.  A source
 * plane of a single column or row replicates its edge sample (the tap that
 * would lie outside carries weight 0 anyway).
 * Returns 0 (also, writing nothing, for an empty destination), or -1 when
 * the source is empty while the destination is not, or when the work area
 * cannot be allocated. */
KORA_API int resize_bilinear_c1(const uint8_t *src, int src_w, int src_h, int src_stride,
                                uint8_t *dst, int dst_w, int dst_h, int dst_stride);
KORA_API int resize_bilinear_c2(const uint8_t *src, int src_w, int src_h, int src_stride,
                                uint8_t *dst, int dst_w, int dst_h, int dst_stride);
KORA_API int resize_bilinear_c4(const uint8_t *src, int src_w, int src_h, int src_stride,
                                uint8_t *dst, int dst_w, int dst_h, int dst_stride);

/* Nearest-neighbour plane kernels: destination (dx, dy) copies source pixel
 * (dx * src_w / dst_w, dy * src_h / dst_h).  `xtab` is caller scratch of at
 * least dst_w entries; the kernel fills it.  Returns 0, or -1 (nothing
 * written) for an empty source with a non-empty destination. */
KORA_API int resize_nn_c1(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                          uint32_t dst_w, uint32_t dst_h, int dst_stride, uint32_t *xtab);
KORA_API int resize_nn_c2(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                          uint32_t dst_w, uint32_t dst_h, int dst_stride, uint32_t *xtab);
KORA_API int resize_nn_c4(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                          uint32_t dst_w, uint32_t dst_h, int dst_stride, uint32_t *xtab);

/* Frame functions.  Same size (strides may differ): the rows are copied.
 * Otherwise luma and chroma are resized plane by plane; when the chroma
 * step fails the luma plane has already been written.  An NV12 source whose
 * chroma plane is empty (width or height 1) while the destination's is not
 * is refused before anything is written.  0 or -1; failures are logged. */
KORA_API int img_resize_bl_yuv420sp(const KORA_IMAGE *src, KORA_IMAGE *dst);
KORA_API int img_resize_bl(const KORA_IMAGE *src, KORA_IMAGE *dst);
KORA_API int img_resize_bl_rgba(const KORA_IMAGE *src, KORA_IMAGE *dst);
KORA_API int img_resize_nn_yuv420sp(const KORA_IMAGE *src, KORA_IMAGE *dst);
KORA_API int img_resize_nn(const KORA_IMAGE *src, KORA_IMAGE *dst);
KORA_API int img_resize_nn_rgba_kora(const KORA_IMAGE *src, KORA_IMAGE *dst);
/* NV12 resize in `mode` (KORA_RESIZE_MODE); any other mode returns -1 at
 * once without a message and without touching the destination. */
KORA_API int img_resize(const KORA_IMAGE *src, KORA_IMAGE *dst, int mode);

/* ---- Affine warp ------------------------------------------------------- */

/* Border handling of the warp: pixels whose source falls outside. */
typedef enum KORA_BORDER_TYPE {
    KORA_BORDER_CONSTANT = 0,   /* painted with the border value */
    KORA_BORDER_TRANSPARENT = 1 /* left untouched */
} KORA_BORDER_TYPE;

/* Bilinear affine warp of a plane of one-byte (c1) or two-byte (c2, chroma
 * pairs) pixels.  `m` is six floats mapping destination (x, y) to the source
 * position (m0 x + m1 y + m2, m3 x + m4 y + m5), kept in 1/1024 pixel.
 * `type` is KORA_BORDER_TRANSPARENT, any other value counts as constant;
 * `border` holds the border byte of channel 0 in bits 0..7 and of channel 1
 * in bits 8..15.  `tab` is optional scratch of 2 * dst_w int32 entries; with
 * null the kernel allocates its own.  No source byte outside the plane is
 * read.  Returns 0, or -1 when the scratch cannot be allocated. */
KORA_API int warpaffine_bilinear_c1(const uint8_t *src, int src_w, int src_h, int src_stride,
                                    uint8_t *dst, int dst_w, int dst_h, int dst_stride,
                                    const float m[6], int type, uint32_t border, int32_t *tab);
KORA_API int warpaffine_bilinear_c2(const uint8_t *src, int src_w, int src_h, int src_stride,
                                    uint8_t *dst, int dst_w, int dst_h, int dst_stride,
                                    const float m[6], int type, uint32_t border, int32_t *tab);
/* NV12 warp: luma with `m` and border byte 0, chroma pairs with the
 * translation halved and border bytes 1 and 2 (0x808000 is black).  Sizes
 * and pointers are not checked.  0, or -1 when the scratch cannot be
 * allocated (no message; the luma plane may then be written already). */
KORA_API int warpaffine_bilinear_yuv420sp(const KORA_IMAGE *src, KORA_IMAGE *dst,
                                          const float m[6], int type, uint32_t border);

KORA_EXTERN_C_END

#endif
