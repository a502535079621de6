// Bilinear (11-bit fixed point) and nearest-neighbour resize of planes and of
// NV12 and RGBA frames.  The plane drivers here own the weight tables and the
// two-row cache; the per-row arithmetic comes from a ResizeKernels set, the
// scalar `_ref` one below being the definition of every byte.
#include <math.h>
#include <stdlib.h>

#include "kora/core/log.h"
#include "kora/image/image_internal.h"

namespace kora_img {
namespace {

// ---- scalar row kernels (the definition) ------------------------------------

template <int CH>
void hrow_ref(const uint8_t *row, int /*row_bytes*/, const int32_t *xofs, const int16_t *alpha,
              int16_t *out, int dst_w) {
    for (int dx = 0; dx < dst_w; ++dx) {
        const uint8_t *s = row + xofs[dx];
        const int32_t a0 = alpha[2 * dx], a1 = alpha[2 * dx + 1];
        for (int c = 0; c < CH; ++c)
            out[dx * CH + c] = (int16_t)((s[c] * a0 + s[CH + c] * a1) >> 4);
    }
}

void vrow_ref(const int16_t *r0, const int16_t *r1, int16_t b0, int16_t b1, uint8_t *dst,
              int n) {
    for (int i = 0; i < n; ++i)
        dst[i] = (uint8_t)((((b0 * r0[i]) >> 16) + ((b1 * r1[i]) >> 16) + 2) >> 2);
}

template <int CH>
void nn_row_ref(const uint8_t *row, int /*src_w*/, const uint32_t *xt, uint8_t *dst, int dst_w) {
    for (int dx = 0; dx < dst_w; ++dx) memcpy(dst + dx * CH, row + (size_t)xt[dx] * CH, CH);
}

// A one-column source: both taps are the only sample, so its weight pair
// (0, 2048) gives the same value as the two-tap rule without reading outside.
template <int CH>
void hrow_single_column(const uint8_t *row, const int16_t *alpha, int16_t *out, int dst_w) {
    for (int dx = 0; dx < dst_w; ++dx) {
        const int32_t a = alpha[2 * dx] + alpha[2 * dx + 1];
        for (int c = 0; c < CH; ++c) out[dx * CH + c] = (int16_t)((row[c] * a) >> 4);
    }
}

// ---- weights ----------------------------------------------------------------

// One axis of the bilinear map: left (top) sample index times `step` and the
// 11-bit weight pair of every destination sample.
void bilinear_axis(int src_n, int dst_n, int step, int32_t *idx, int16_t *w) {
    const double scale = (double)src_n / (double)dst_n;
    for (int d = 0; d < dst_n; ++d) {
        float f = (float)((d + 0.5) * scale - 0.5);
        int s = (int)floorf(f);
        f -= (float)s;
        if (s < 0) {
            s = 0;
            f = 0.f;
        }
        if (s >= src_n - 1) {
            s = src_n - 2;
            f = 1.f;
        }
        idx[d] = s * step;
        w[2 * d] = (int16_t)round_half_away((1.f - f) * 2048.f);
        w[2 * d + 1] = (int16_t)round_half_away(f * 2048.f);
    }
}

inline size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// ---- plane drivers ----------------------------------------------------------

template <int CH>
int bilinear_plane(HRowFn hrow, VRowFn vrow, HalfRowFn half, const uint8_t *src, int sw, int sh,
                   int ss, uint8_t *dst, int dw, int dh, int ds) {
    if (dw <= 0 || dh <= 0) return 0;
    if (sw <= 0 || sh <= 0) return -1;
    if (half && sw == 2 * dw && sh == 2 * dh) {
        for (int dy = 0; dy < dh; ++dy)
            half(src + (size_t)(2 * dy) * ss, src + (size_t)(2 * dy + 1) * ss,
                 dst + (size_t)dy * ds, dw);
        return 0;
    }

    // One block: x table, y table, x weights, y weights, then two row
    // buffers on 128-byte boundaries (cache lines on every target we run).
    const size_t row_elems = (size_t)dw * CH;
    const size_t off_y = align_up((size_t)dw * 4, 16);
    const size_t off_a = off_y + align_up((size_t)dh * 4, 16);
    const size_t off_b = off_a + align_up((size_t)dw * 4, 16);
    const size_t off_r = off_b + align_up((size_t)dh * 4, 16);
    const size_t row_bytes = align_up(row_elems * 2, 128);
    uint8_t *block = (uint8_t *)malloc(off_r + 2 * row_bytes + 128);
    if (!block) return -1;
    int32_t *xofs = (int32_t *)block;
    int32_t *yofs = (int32_t *)(block + off_y);
    int16_t *alpha = (int16_t *)(block + off_a);
    int16_t *beta = (int16_t *)(block + off_b);
    uint8_t *rows = (uint8_t *)align_up((uintptr_t)(block + off_r), 128);
    int16_t *r0 = (int16_t *)rows;
    int16_t *r1 = (int16_t *)(rows + row_bytes);

    bilinear_axis(sw, dw, CH, xofs, alpha);
    bilinear_axis(sh, dh, 1, yofs, beta);

    const int src_row_bytes = sw * CH;
    auto pass = [&](int sy, int16_t *out) {
        // A one-row source names row -1 with weight 0: replicate row 0.
        if (sy < 0) sy = 0;
        if (sy > sh - 1) sy = sh - 1;
        const uint8_t *row = src + (size_t)sy * ss;
        if (sw == 1)
            hrow_single_column<CH>(row, alpha, out, dw);
        else
            hrow(row, src_row_bytes, xofs, alpha, out, dw);
    };

    // Two-row cache keyed by source row: every source row that an output
    // row weighs is passed once while it stays in use (an upscale computes
    // each row once), and a row whose vertical weight is 0 (integer steps,
    // the last row) is not passed at all; its term is 0 either way.
    int16_t *buf[2] = {r0, r1};
    int held[2] = {-2, -2};
    auto fetch = [&](int sy, int keep) -> int16_t * {
        for (int i = 0; i < 2; ++i)
            if (held[i] == sy) return buf[i];
        const int slot = held[0] == keep ? 1 : 0;
        pass(sy, buf[slot]);
        held[slot] = sy;
        return buf[slot];
    };
    for (int dy = 0; dy < dh; ++dy) {
        const int sy = yofs[dy];
        const int16_t b0 = beta[2 * dy], b1 = beta[2 * dy + 1];
        int16_t *top = b0 != 0 ? fetch(sy, sy + 1) : nullptr;
        int16_t *bot = b1 != 0 ? fetch(sy + 1, sy) : top;
        if (!top) top = bot;
        vrow(top, bot, b0, b1, dst + (size_t)dy * ds, (int)row_elems);
    }
    free(block);
    return 0;
}

int nn_plane(NnRowFn row_fn, const uint8_t *src, int sw, int sh, int ss, uint8_t *dst,
             uint32_t dw, uint32_t dh, int ds, uint32_t *xt) {
    if (dw == 0 || dh == 0 || dw > INT32_MAX) return 0;
    if (sw <= 0 || sh <= 0) return -1;
    // 64-bit products: a running 32-bit sum would wrap on large planes and
    // name a column outside the row.
    for (uint32_t dx = 0; dx < dw; ++dx) xt[dx] = (uint32_t)((uint64_t)dx * (uint32_t)sw / dw);
    for (uint32_t dy = 0; dy < dh; ++dy) {
        const uint32_t sy = (uint32_t)((uint64_t)dy * (uint32_t)sh / dh);
        row_fn(src + (size_t)sy * ss, sw, xt, dst + (size_t)dy * ds, (int)dw);
    }
    return 0;
}

// ---- frame helpers ----------------------------------------------------------

// Why a frame pair is refused (nullptr: accepted); the caller logs it so the
// message carries its own name and line.
const char *frame_args_error(const KORA_IMAGE *src, const KORA_IMAGE *dst) {
    if (!src || !dst) return "There have null pointer for inputs";
    if (!dst->width || !dst->height || !src->width || !src->height) return "Invalid size setting";
    return nullptr;
}

// An NV12 chroma plane is empty for a width or height of 1; it can only be
// resized into an empty one.
const char *nv12_args_error(const KORA_IMAGE *src, const KORA_IMAGE *dst) {
    if (const char *why = frame_args_error(src, dst)) return why;
    const bool src_empty = src->width / 2 == 0 || src->height / 2 == 0;
    const bool dst_empty = dst->width / 2 == 0 || dst->height / 2 == 0;
    return src_empty && !dst_empty ? "Invalid size setting" : nullptr;
}

bool same_size(const KORA_IMAGE *src, const KORA_IMAGE *dst) {
    return src->width == dst->width && src->height == dst->height;
}

void copy_nv12(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    copy_rows(src->data, src->stride, dst->data, dst->stride, dst->width, dst->height);
    copy_rows(nv12_chroma(src), src->stride, nv12_chroma(dst), dst->stride, dst->width,
              dst->height / 2);
}

}  // namespace

const ResizeKernels kResizeRef = {hrow_ref<1>,    hrow_ref<2>,    hrow_ref<4>,   vrow_ref,
                                  nn_row_ref<1>, nn_row_ref<2>, nn_row_ref<4>, nullptr,
                                  nullptr,       nullptr};

int resize_bilinear_c1_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh,
                           int ds) {
    return bilinear_plane<1>(kResizeRef.hrow_c1, kResizeRef.vrow, nullptr, s, sw, sh, ss, d, dw, dh, ds);
}
int resize_bilinear_c2_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh,
                           int ds) {
    return bilinear_plane<2>(kResizeRef.hrow_c2, kResizeRef.vrow, nullptr, s, sw, sh, ss, d, dw, dh, ds);
}
int resize_bilinear_c4_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh,
                           int ds) {
    return bilinear_plane<4>(kResizeRef.hrow_c4, kResizeRef.vrow, nullptr, s, sw, sh, ss, d, dw, dh, ds);
}
int resize_nn_c1_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, uint32_t dw,
                     uint32_t dh, int ds, uint32_t *xt) {
    return nn_plane(kResizeRef.nn_c1, s, sw, sh, ss, d, dw, dh, ds, xt);
}
int resize_nn_c2_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, uint32_t dw,
                     uint32_t dh, int ds, uint32_t *xt) {
    return nn_plane(kResizeRef.nn_c2, s, sw, sh, ss, d, dw, dh, ds, xt);
}
int resize_nn_c4_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, uint32_t dw,
                     uint32_t dh, int ds, uint32_t *xt) {
    return nn_plane(kResizeRef.nn_c4, s, sw, sh, ss, d, dw, dh, ds, xt);
}

int resize_nv12_planes(const uint8_t *luma, const uint8_t *chroma, uint32_t sw, uint32_t sh,
                       uint32_t ss, KORA_IMAGE *dst, bool nearest) {
    uint8_t *dchroma = nv12_chroma(dst);
    if (!nearest) {
        int ret = resize_bilinear_c1(luma, (int)sw, (int)sh, (int)ss, dst->data, (int)dst->width,
                                     (int)dst->height, (int)dst->stride);
        if (ret != 0) return ret;
        return resize_bilinear_c2(chroma, (int)(sw / 2), (int)(sh / 2), (int)ss, dchroma,
                                  (int)(dst->width / 2), (int)(dst->height / 2),
                                  (int)dst->stride);
    }
    // One x table for both planes; the chroma kernel refills it.
    uint32_t *xt = (uint32_t *)calloc(dst->width, sizeof(uint32_t));
    if (!xt) return -1;
    int ret = resize_nn_c1(luma, (int)sw, (int)sh, (int)ss, dst->data, dst->width, dst->height,
                           (int)dst->stride, xt);
    if (ret == 0)
        ret = resize_nn_c2(chroma, (int)(sw / 2), (int)(sh / 2), (int)ss, dchroma,
                           dst->width / 2, dst->height / 2, (int)dst->stride, xt);
    free(xt);
    return ret;
}

namespace {

int resize_nv12_frame(const KORA_IMAGE *src, KORA_IMAGE *dst, bool nearest) {
    if (same_size(src, dst)) {
        copy_nv12(src, dst);
        return 0;
    }
    return resize_nv12_planes(src->data, nv12_chroma(src), src->width, src->height, src->stride,
                              dst, nearest);
}

int resize_rgba_frame(const KORA_IMAGE *src, KORA_IMAGE *dst, bool nearest) {
    if (same_size(src, dst)) {
        copy_rows(src->data, src->stride, dst->data, dst->stride, (size_t)dst->width * 4,
                  dst->height);
        return 0;
    }
    const int sw = (int)src->width, sh = (int)src->height, ss = (int)src->stride;
    const int dw = (int)dst->width, dh = (int)dst->height, ds = (int)dst->stride;
    if (!nearest) return resize_bilinear_c4(src->data, sw, sh, ss, dst->data, dw, dh, ds);
    uint32_t *xt = (uint32_t *)calloc(dst->width, sizeof(uint32_t));
    if (!xt) return -1;
    int ret = resize_nn_c4(src->data, sw, sh, ss, dst->data, dst->width, dst->height, ds, xt);
    free(xt);
    return ret;
}

}  // namespace
}  // namespace kora_img

using namespace kora_img;

extern "C" {

KORA_API int resize_bilinear_c1(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw,
                                int dh, int ds) {
    return bilinear_plane<1>(kResizeSimd.hrow_c1, kResizeSimd.vrow, kResizeSimd.half_c1,
                             s, sw, sh, ss, d, dw, dh, ds);
}
KORA_API int resize_bilinear_c2(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw,
                                int dh, int ds) {
    return bilinear_plane<2>(kResizeSimd.hrow_c2, kResizeSimd.vrow, kResizeSimd.half_c2,
                             s, sw, sh, ss, d, dw, dh, ds);
}
KORA_API int resize_bilinear_c4(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw,
                                int dh, int ds) {
    return bilinear_plane<4>(kResizeSimd.hrow_c4, kResizeSimd.vrow, kResizeSimd.half_c4,
                             s, sw, sh, ss, d, dw, dh, ds);
}
KORA_API int resize_nn_c1(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, uint32_t dw,
                          uint32_t dh, int ds, uint32_t *xt) {
    return nn_plane(kResizeSimd.nn_c1, s, sw, sh, ss, d, dw, dh, ds, xt);
}
KORA_API int resize_nn_c2(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, uint32_t dw,
                          uint32_t dh, int ds, uint32_t *xt) {
    return nn_plane(kResizeSimd.nn_c2, s, sw, sh, ss, d, dw, dh, ds, xt);
}
KORA_API int resize_nn_c4(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, uint32_t dw,
                          uint32_t dh, int ds, uint32_t *xt) {
    return nn_plane(kResizeSimd.nn_c4, s, sw, sh, ss, d, dw, dh, ds, xt);
}

KORA_API int img_resize_bl_yuv420sp(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    if (const char *why = nv12_args_error(src, dst)) {
        KORA_LOGE("%s", why);
        return -1;
    }
    return resize_nv12_frame(src, dst, false);
}

KORA_API int img_resize_bl(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    return img_resize_bl_yuv420sp(src, dst);
}

KORA_API int img_resize_bl_rgba(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    if (const char *why = frame_args_error(src, dst)) {
        KORA_LOGE("%s", why);
        return -1;
    }
    return resize_rgba_frame(src, dst, false);
}

KORA_API int img_resize_nn_yuv420sp(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    if (const char *why = nv12_args_error(src, dst)) {
        KORA_LOGE("%s", why);
        return -1;
    }
    return resize_nv12_frame(src, dst, true);
}

KORA_API int img_resize_nn(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    return img_resize_nn_yuv420sp(src, dst);
}

KORA_API int img_resize_nn_rgba_kora(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    if (const char *why = frame_args_error(src, dst)) {
        KORA_LOGE("%s", why);
        return -1;
    }
    return resize_rgba_frame(src, dst, true);
}

KORA_API int img_resize(const KORA_IMAGE *src, KORA_IMAGE *dst, int mode) {
    if (mode == KORA_RESIZE_NN) return img_resize_nn(src, dst);
    if (mode == KORA_RESIZE_BL) return img_resize_bl(src, dst);
    return -1;
}

}  // extern "C"
