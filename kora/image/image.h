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

/* ---- Crop, copy, padding and box growth --------------------------------- */

/* Cuts the destination's size out of `src` at the normalised origin
 * (box->xmin, box->ymin); the other box fields are not read.  Both frames use
 * a packed NV12 layout: row pitch even_up(width), chroma plane at
 * even_up(width) * even_up(height) with even_up(height) / 2 rows; strides are
 * ignored.  Bytes the crop does not reach are black luma (0) and neutral
 * chroma (128).  A refused crop ("Invalid args") is logged and leaves the
 * destination untouched. */
KORA_API void crop_image(const KORA_IMAGE *src, KORA_IMAGE *dst, const KORA_BOX *box);

/* Crops the normalised `box` out of an NV12 frame and scales it to the
 * destination (bilinear or nearest).  A crop of exactly the destination's
 * size is copied.  A crop of no pixel, or whose chroma plane is empty while
 * the destination's is not, is refused before anything is written.
 * 0 or -1; failures are logged, except allocation failures. */
KORA_API int image_crop_and_resize_bl_yuv420p(const KORA_IMAGE *src, const KORA_BOX *box,
                                              KORA_IMAGE *dst);
KORA_API int image_crop_and_resize_bl(const KORA_IMAGE *src, const KORA_BOX *box, KORA_IMAGE *dst);
KORA_API int image_crop_and_resize_nn_yuv420p(const KORA_IMAGE *src, const KORA_BOX *box,
                                              KORA_IMAGE *dst);
KORA_API int image_crop_and_resize_nn(const KORA_IMAGE *src, const KORA_BOX *box, KORA_IMAGE *dst);
/* `mode` is a KORA_RESIZE_MODE; any other value returns -1 without a
 * message. */
KORA_API int image_crop_and_resize(const KORA_IMAGE *src, const KORA_BOX *box, KORA_IMAGE *dst,
                                   int mode);

/* Copies between frames of equal width and height, each with its stride. */
KORA_API int image_copy_yuv420p(const KORA_IMAGE *src, KORA_IMAGE *dst);
KORA_API int image_copy(const KORA_IMAGE *src, KORA_IMAGE *dst);
KORA_API int image_copy_rgba(const KORA_IMAGE *src, KORA_IMAGE *dst);

/* Puts an NV12 frame at the top-left of a canvas that is at least as wide,
 * as high and of at least the same stride; the rest is 128.  Both frames
 * keep their chroma plane at stride * height here.  The destination must
 * hold even_up(stride) * even_up(height) * 3 / 2 bytes. */
KORA_API int img_padding(const KORA_IMAGE *src, KORA_IMAGE *dst);
/* Centres an NV12 frame horizontally in a canvas at least as large (chroma
 * plane at stride * height), top-aligned: black luma and neutral chroma
 * around it, also below the source when the canvas is taller. */
KORA_API int img_padding_center(const KORA_IMAGE *src, KORA_IMAGE *dst);

/* Box growth on normalised boxes; `src` and `dst` may be the same record.
 * bbox_expand: each side moves out by the box size times its ratio, then
 * everything is clamped to 0..1.  expand_bbox: ratios 0.2, only the low
 * sides limited at 0 and the high sides at 1. */
KORA_API void bbox_expand(const KORA_BOX *src, KORA_BOX *dst, float rx, float ry);
KORA_API void expand_bbox(const KORA_BOX *src, KORA_BOX *dst);
/* Growth by the ratios, raised to reach min_w x min_h and widened or
 * heightened to `aspect` (width / height); min_w, min_h and aspect are off
 * when <= 0.  The grown box is shifted, not cut, to fit the frame unless it
 * is larger than the frame. */
KORA_API void bbox_expand_auto_pad(const KORA_BOX *src, KORA_BOX *dst, float rx, float ry,
                                   float min_w, float min_h, float aspect);
/* Scales a box about its centre by `scale`, limited so that it never
 * exceeds the frame, then shifts it inside. */
KORA_API void fas_bbox_expand(const KORA_BOX *src, KORA_BOX *dst, float scale);

/* ---- Quarter turns and box geometry ------------------------------------ */

/* For a W x H source, pixel (x, y) goes to: */
typedef KORA_CALLER_ENUM(KORA_ROTATE_TYPE){
    KORA_ROTATE_270 = 0, /* quarter turn clockwise: (H - 1 - y, x), H x W */
    KORA_ROTATE_90 = 1,  /* quarter turn counter-clockwise: (y, W - 1 - x), H x W */
    KORA_ROTATE_180 = 2, /* half turn: known to the size and inverse helpers only */
    KORA_ROTATE_NONE = 3 /* no turn: the image functions copy */
} KORA_ROTATE_TYPE;

/* Plane kernels for one-, two- and four-byte pixels.  rotate90 puts source
 * (x, y) at destination row dst_h - 1 - x, column y (dst_w is not used);
 * rotate270 at row x, column dst_w - 1 - y (dst_h is not used).  A larger
 * destination than the turned size receives the picture against its bottom
 * (rotate90) or right (rotate270) edge; a smaller one is the caller's fault
 * and is not checked here.  Always 0. */
KORA_API int rotate90_c1(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                         int dst_w, int dst_h, int dst_stride);
KORA_API int rotate90_c2(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                         int dst_w, int dst_h, int dst_stride);
KORA_API int rotate90_c4(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                         int dst_w, int dst_h, int dst_stride);
KORA_API int rotate270_c1(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                          int dst_w, int dst_h, int dst_stride);
KORA_API int rotate270_c2(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                          int dst_w, int dst_h, int dst_stride);
KORA_API int rotate270_c4(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                          int dst_w, int dst_h, int dst_stride);

/* Turns an NV12 frame (types 0, 1; 3 copies).  Other types, and a
 * destination smaller than the turned frame, return -1 with nothing
 * written.  rotate_img also refuses null descriptors and zero sizes, with
 * the message "Invalid args."; the _yuv420sp and _rgba forms check nothing
 * else and log nothing. */
KORA_API int rotate_img(const KORA_IMAGE *src, KORA_IMAGE *dst, KORA_ROTATE_TYPE type);
KORA_API int rotate_img_yuv420sp(const KORA_IMAGE *src, KORA_IMAGE *dst, KORA_ROTATE_TYPE type);
KORA_API int rotate_img_rgba(const KORA_IMAGE *src, KORA_IMAGE *dst, KORA_ROTATE_TYPE type);
/* Turns the normalised region `box` of an NV12 frame into `dst`, which the
 * caller sizes with get_rotate_size.  0, or -1 (logged) for bad arguments, a
 * region outside the source or a destination too small for it; -1 without a
 * message for an unsupported type. */
KORA_API int image_crop_and_rotate(const KORA_IMAGE *src, const KORA_BOX *box, KORA_IMAGE *dst,
                                   KORA_ROTATE_TYPE type);
KORA_API int image_crop_and_rotate_yuv420sp(const KORA_IMAGE *src, const KORA_BOX *box,
                                            KORA_IMAGE *dst, KORA_ROTATE_TYPE type);

/* Size of a turned w x h: `size` (low 8 bits) bytes are copied from each
 * value, 4 for 32-bit and 2 for 16-bit values.  Quarter turns swap the two.
 * -1 without writing for a type above 3. */
KORA_API int get_rotate_size(const void *w, const void *h, void *w_out, void *h_out,
                             KORA_ROTATE_TYPE type, int size);
/* The turn that undoes `type` (NONE for unknown codes). */
KORA_API KORA_ROTATE_TYPE get_dual_rotate_type(unsigned type);
/* Maps n landmark points of a width x height frame (low 16 bits used) into
 * the turned frame, modulo 65536; src and dst may be the same array.
 * n <= 0 returns 0 at once; an unsupported type returns -1. */
KORA_API int update_points_u16_after_rotate_img(const KORA_POINT_U16 *src, KORA_POINT_U16 *dst,
                                                int n, uint32_t width, uint32_t height,
                                                KORA_ROTATE_TYPE type);
/* Maps a normalised box of a width x height frame into the turned frame. */
KORA_API int update_bbox_after_rotate_img(const KORA_BOX *src, KORA_BOX *dst, int width, int height,
                                          KORA_ROTATE_TYPE type);
/* Intersection over union of two boxes in the same units; 0 when they do
 * not overlap (touching edges included). */
KORA_API float get_iou(const KORA_BOX *a, const KORA_BOX *b);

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
KORA_API int warpaffine_bilinear_yuv420sp(const KORA_IMAGE *src, KORA_IMAGE *dst, const float m[6],
                                          int type, uint32_t border);

/* ---- Lens undistortion -------------------------------------------------- */

/* Fills `table` (width * height entries of two int16: source column, source
 * row; entry v * width + u for corrected pixel (u, v)) with the position in
 * the distorted frame of every corrected pixel.  `model` 0: pinhole with
 * radial k1, k2 and tangential p1, p2 in `coeffs`; any other value: fisheye
 * (equidistant) with k1..k4.  `camera` is a row-major 3 x 3 matrix of which
 * fx (0), cx (2), fy (4) and cy (5) are read; the back-projection uses the
 * focal lengths truncated to 16-bit integers.  Always 0.  Compute it once
 * per camera and frame size. */
KORA_API int calc_mapping_table(uint8_t model, const double *camera, const double *coeffs,
                                int16_t *table, unsigned width, unsigned height);
/* Applies the table to one plane of width x height bytes (rows exactly
 * `width` bytes, as the luma plane of an NV12 frame of that width): every
 * destination byte whose entry lies inside the plane is copied from there,
 * the others keep their contents.  -1 when src or dst is null, else 0. */
KORA_API int undistort_img(const uint8_t *src, uint8_t *dst, const int16_t *table, unsigned width,
                           unsigned height);

KORA_EXTERN_C_END

#endif
