// Internal interface of the image primitives: the scalar row kernels that
// define the arithmetic (`_ref`), the vector row kernels that reproduce it
// byte for byte (`_simd`, dispatched to the best target the CPU runs), and
// the plane-level references that tests compare the exported kernels with.
#ifndef KORA_IMAGE_IMAGE_INTERNAL_H
#define KORA_IMAGE_IMAGE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kora/image/image.h"

namespace kora_img {

// ---- resize row kernels ----------------------------------------------------
// Horizontal pass of one source row of `row_bytes` bytes into `out`
// (dst_w * channels int16): out = (S[x] * a0 + S[x + ch] * a1) >> 4, with x
// the byte offset from `xofs` and (a0, a1) the pair at alpha + 2 * dx.  No
// tap lies beyond row_bytes.
using HRowFn = void (*)(const uint8_t *row, int row_bytes, const int32_t *xofs,
                        const int16_t *alpha, int16_t *out, int dst_w);
// Vertical pass: dst = (((b0 * r0) >> 16) + ((b1 * r1) >> 16) + 2) >> 2.
using VRowFn = void (*)(const int16_t *r0, const int16_t *r1, int16_t b0, int16_t b1,
                        uint8_t *dst, int n);
// Nearest-neighbour row: dst pixel dx = row pixel xt[dx]; every xt < src_w.
using NnRowFn = void (*)(const uint8_t *row, int src_w, const uint32_t *xt, uint8_t *dst,
                         int dst_w);

struct ResizeKernels {
    HRowFn hrow_c1, hrow_c2, hrow_c4;
    VRowFn vrow;
    NnRowFn nn_c1, nn_c2, nn_c4;
};
extern const ResizeKernels kResizeRef;
// Row kernels of the vector path; each call dispatches to the chosen target.
extern const ResizeKernels kResizeSimd;

int resize_bilinear_c1_ref(const uint8_t *src, int src_w, int src_h, int src_stride,
                           uint8_t *dst, int dst_w, int dst_h, int dst_stride);
int resize_bilinear_c2_ref(const uint8_t *src, int src_w, int src_h, int src_stride,
                           uint8_t *dst, int dst_w, int dst_h, int dst_stride);
int resize_bilinear_c4_ref(const uint8_t *src, int src_w, int src_h, int src_stride,
                           uint8_t *dst, int dst_w, int dst_h, int dst_stride);
int resize_nn_c1_ref(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                     uint32_t dst_w, uint32_t dst_h, int dst_stride, uint32_t *xtab);
int resize_nn_c2_ref(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                     uint32_t dst_w, uint32_t dst_h, int dst_stride, uint32_t *xtab);
int resize_nn_c4_ref(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                     uint32_t dst_w, uint32_t dst_h, int dst_stride, uint32_t *xtab);

// ---- affine warp run kernels ------------------------------------------------
// Interpolates n consecutive destination pixels whose four taps all lie in
// the source: pixel i samples X = X0 + A[i], Y = Y0 + B[i] (10 fractional
// bits).  The one-channel kernel may read the word at each left tap, so
// callers keep every left tap at least 3 bytes before its row's end.
using WarpRunFn = void (*)(const uint8_t *src, int src_stride, int32_t x0, int32_t y0,
                           const int32_t *A, const int32_t *B, uint8_t *dst, int n);
struct WarpKernels {
    WarpRunFn run_c1, run_c2;
};
extern const WarpKernels kWarpRef;
extern const WarpKernels kWarpSimd;

int warpaffine_bilinear_c1_ref(const uint8_t *src, int src_w, int src_h, int src_stride,
                               uint8_t *dst, int dst_w, int dst_h, int dst_stride,
                               const float *m, int type, uint32_t border, int32_t *tab);
int warpaffine_bilinear_c2_ref(const uint8_t *src, int src_w, int src_h, int src_stride,
                               uint8_t *dst, int dst_w, int dst_h, int dst_stride,
                               const float *m, int type, uint32_t border, int32_t *tab);

// ---- shared helpers ---------------------------------------------------------
// Row-by-row copy of `rows` rows of `bytes` bytes, each side with its stride.
inline void copy_rows(const uint8_t *src, size_t src_stride, uint8_t *dst, size_t dst_stride,
                      size_t bytes, size_t rows) {
    for (size_t i = 0; i < rows; ++i) memcpy(dst + i * dst_stride, src + i * src_stride, bytes);
}

// Chroma plane of an NV12 frame.
inline uint8_t *nv12_chroma(const KORA_IMAGE *img) {
    return img->data + (size_t)img->stride * even_up(img->height);
}

// Nearest integer, halves away from zero, computed in single precision.
inline int32_t round_half_away(float v) {
    return (int32_t)(v + (v >= 0.f ? 0.5f : -0.5f));
}

}  // namespace kora_img

#endif
