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
// Plan of the vector horizontal pass, built once per kernel call
// (plan_hrow in resize.cpp) and the same for every vector target.
//
// One and two channels: the outputs are cut into blocks of 16 bytes of
// 16-bit pairs, four 32-bit sums each (four outputs of one channel, two of
// two), and a block takes its taps from a window of 16 source bytes: at
// the left tap of its first output, or ending at the row's end where that
// would pass it.  `win` holds each block's window start, `ctl` the byte
// shuffle that spreads the window into (left, right) pairs, `wt` the weight
// pairs in the same lane order (the x weights themselves for one channel).
// The first `n` outputs are planned: planning stops at the first block
// whose taps do not fit a window (downscales beyond about 4.6:1 for one
// channel) and before a last, partial block.
//
// Four channels: each output's two taps are 8 consecutive bytes, and the
// sums are formed in 16 bits from weights split as a = 32 h + l
// (0 <= l < 32): (L a0 + R a1) >> 4 = 2 (L h0 + R h1) + ((L l0 + R l1) >> 4)
// exactly, with every partial sum below 2^15.  `wh` and `wl` hold, per
// output, the byte pairs (h0, h1) and (l0, l1) four times, one per channel.
// Every output is planned.
struct HPlan {
    const int32_t *win;
    const uint8_t *ctl;
    const int16_t *wt;
    const uint8_t *wh, *wl;
    int n;
};
// Horizontal pass of one or two source rows of `row_bytes` bytes each:
// out = (S[x] * a0 + S[x + ch] * a1) >> 4 into dst_w * channels int16, with
// x the byte offset from `xofs` and (a0, a1) the pair at alpha + 2 * dx.
// r1 and o1 are null for a single row.  No tap lies beyond row_bytes.
// `plan` may be null (the scalar kernels ignore it).
using HRowFn = void (*)(const uint8_t *r0, const uint8_t *r1, int row_bytes, const int32_t *xofs,
                        const int16_t *alpha, const HPlan *plan, int16_t *o0, int16_t *o1,
                        int dst_w);
// Vertical pass: dst = (((b0 * r0) >> 16) + ((b1 * r1) >> 16) + 2) >> 2.
using VRowFn = void (*)(const int16_t *r0, const int16_t *r1, int16_t b0, int16_t b1, uint8_t *dst,
                        int n);
// Nearest-neighbour row: dst pixel dx = row pixel xt[dx]; every xt < src_w.
// r1 and d1 are null for a single row.
using NnRowFn = void (*)(const uint8_t *r0, const uint8_t *r1, int src_w, const uint32_t *xt,
                         uint8_t *d0, uint8_t *d1, int dst_w);

// An exact 2:1 step on both axes weighs every tap 1024, so the two passes
// reduce to the rounded mean of each 2 x 2 cell: (a + b + c + d + 2) >> 2
// (R = (s0 + s1) * 64 exactly, and (1024 * R) >> 16 = s0 + s1).  A kernel
// for it writes dst_w pixels from source rows a and b.  The scalar set has
// none, so that the reference always runs the general two-pass rule.
using HalfRowFn = void (*)(const uint8_t *a, const uint8_t *b, uint8_t *dst, int dst_w);

// dst pixel dx = row pixel first + k dx (dx < dst_w), every one inside the
// row of src_w pixels.  A bilinear step of an odd whole number k on both
// axes weighs every tap (2048, 0), which leaves ((2048 * (128 S)) >> 16 + 2)
// >> 2 = S: the source pixel at the centre of each k x k cell, and the
// exported kernels sample it directly.
using SampleRowFn = void (*)(const uint8_t *row, int src_w, int k, int first, uint8_t *dst,
                             int dst_w);

struct ResizeKernels {
    HRowFn hrow_c1, hrow_c2, hrow_c4;
    bool planned;  // the horizontal passes use an HPlan
    VRowFn vrow;
    NnRowFn nn_c1, nn_c2, nn_c4;
    HalfRowFn half_c1, half_c2, half_c4;          // null: use the two passes
    SampleRowFn sample_c1, sample_c2, sample_c4;  // null: no shortcut
};
extern const ResizeKernels kResizeRef;
// Row kernels of the vector path; each call dispatches to the chosen target.
extern const ResizeKernels kResizeSimd;

int resize_bilinear_c1_ref(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                           int dst_w, int dst_h, int dst_stride);
int resize_bilinear_c2_ref(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                           int dst_w, int dst_h, int dst_stride);
int resize_bilinear_c4_ref(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                           int dst_w, int dst_h, int dst_stride);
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
                               uint8_t *dst, int dst_w, int dst_h, int dst_stride, const float *m,
                               int type, uint32_t border, int32_t *tab);
int warpaffine_bilinear_c2_ref(const uint8_t *src, int src_w, int src_h, int src_stride,
                               uint8_t *dst, int dst_w, int dst_h, int dst_stride, const float *m,
                               int type, uint32_t border, int32_t *tab);

// ---- quarter-turn kernels ----------------------------------------------------
// Whole-plane turns with the exported kernels' arguments.  rotate90 puts
// source (x, y) at destination row dst_h - 1 - x, column y; rotate270 at row
// x, column dst_w - 1 - y.
using RotateFn = void (*)(const uint8_t *src, int src_w, int src_h, int src_stride, uint8_t *dst,
                          int dst_w, int dst_h, int dst_stride);
struct RotateKernels {
    RotateFn rot90_c1, rot90_c2, rot90_c4, rot270_c1, rot270_c2, rot270_c4;
};
extern const RotateKernels kRotateRef;
extern const RotateKernels kRotateSimd;

// The per-pixel mapping on the source rectangle [x0, x1) x [y0, y1): the
// definition, and the tails of the blocked vector kernels.
template <int BPP>
inline void rotate90_pixels(const uint8_t *src, int ss, uint8_t *dst, int dh, int ds, int x0,
                            int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            memcpy(dst + (ptrdiff_t)(dh - 1 - x) * ds + (ptrdiff_t)y * BPP,
                   src + (ptrdiff_t)y * ss + (ptrdiff_t)x * BPP, BPP);
}
template <int BPP>
inline void rotate270_pixels(const uint8_t *src, int ss, uint8_t *dst, int dw, int ds, int x0,
                             int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            memcpy(dst + (ptrdiff_t)x * ds + (ptrdiff_t)(dw - 1 - y) * BPP,
                   src + (ptrdiff_t)y * ss + (ptrdiff_t)x * BPP, BPP);
}

// ---- undistortion ------------------------------------------------------------
// Copies dst[i] = src[table row * width + table column] for entries i in
// [begin, end) whose table position lies inside the width x height plane.
using RemapFn = void (*)(const uint8_t *src, uint8_t *dst, const int16_t *table, uint32_t width,
                         uint32_t height, size_t begin, size_t end);
extern const RemapFn kRemapRef;
extern const RemapFn kRemapSimd;

// NV12 resize of a luma plane sw x sh and its chroma plane (sw / 2 x sh / 2
// pairs), both with stride ss, into `dst` (chroma at even_up(height)):
// bilinear or nearest, luma first; the chroma step runs only when the luma
// step succeeded.  Returns the last kernel's result, -1 when scratch cannot
// be allocated.
int resize_nv12_planes(const uint8_t *luma, const uint8_t *chroma, uint32_t sw, uint32_t sh,
                       uint32_t ss, KORA_IMAGE *dst, bool nearest);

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
inline int32_t round_half_away(float v) { return (int32_t)(v + (v >= 0.f ? 0.5f : -0.5f)); }

}  // namespace kora_img

#endif
