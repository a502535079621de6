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

KORA_EXTERN_C_END

#endif
