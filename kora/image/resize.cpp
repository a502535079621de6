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
void hrow_one(const uint8_t *row, const int32_t *xofs, const int16_t *alpha, int16_t *out,
              int dst_w) {
    for (int dx = 0; dx < dst_w; ++dx) {
        const uint8_t *s = row + xofs[dx];
        const int32_t a0 = alpha[2 * dx], a1 = alpha[2 * dx + 1];
        for (int c = 0; c < CH; ++c)
            out[dx * CH + c] = (int16_t)((s[c] * a0 + s[CH + c] * a1) >> 4);
    }
}

template <int CH>
void hrow_ref(const uint8_t *r0, const uint8_t *r1, int /*row_bytes*/, const int32_t *xofs,
              const int16_t *alpha, const HPlan * /*plan*/, int16_t *o0, int16_t *o1, int dst_w) {
    hrow_one<CH>(r0, xofs, alpha, o0, dst_w);
    if (r1) hrow_one<CH>(r1, xofs, alpha, o1, dst_w);
}

void vrow_ref(const int16_t *r0, const int16_t *r1, int16_t b0, int16_t b1, uint8_t *dst, int n) {
    for (int i = 0; i < n; ++i)
        dst[i] = (uint8_t)((((b0 * r0[i]) >> 16) + ((b1 * r1[i]) >> 16) + 2) >> 2);
}

template <int CH>
void nn_row_ref(const uint8_t *r0, const uint8_t *r1, int /*src_w*/, const uint32_t *xt,
                uint8_t *d0, uint8_t *d1, int dst_w) {
    for (int dx = 0; dx < dst_w; ++dx) memcpy(d0 + dx * CH, r0 + (size_t)xt[dx] * CH, CH);
    if (r1)
        for (int dx = 0; dx < dst_w; ++dx) memcpy(d1 + dx * CH, r1 + (size_t)xt[dx] * CH, CH);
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

// Asks for bytes [from, to) of a source row ahead of their use, at most the
// first 4 KB (the hardware prefetchers follow a row once it has started).
// The rows a resize reads are not consecutive in memory, so the prefetchers
// learn each one anew; naming the next row while the current one is worked
// on keeps memory busy for frames that are not in the caches.
inline void prefetch_span(const uint8_t *row, size_t from, size_t to) {
    if (to > from + 4096) to = from + 4096;
    for (size_t i = from & ~(size_t)63; i < to; i += 64) __builtin_prefetch(row + i, 0, 3);
}

// Bytes of the plan of a row of dw outputs (see HPlan).
constexpr size_t plan_bytes(int ch, size_t dw) { return dw * (ch == 1 ? 5 : ch == 2 ? 18 : 16); }

template <int CH>
void plan_hrow(const int32_t *xofs, const int16_t *alpha, int dw, int row_bytes, uint8_t *space,
               HPlan *plan) {
    *plan = HPlan{nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    if (CH == 4) {
        uint8_t *wh = space, *wl = space + (size_t)dw * 8;
        for (int dx = 0; dx < dw; ++dx)
            for (int c = 0; c < 4; ++c)
                for (int t = 0; t < 2; ++t) {
                    const int a = alpha[2 * dx + t];
                    wh[8 * dx + 2 * c + t] = (uint8_t)(a >> 5);
                    wl[8 * dx + 2 * c + t] = (uint8_t)(a & 31);
                }
        *plan = HPlan{nullptr, nullptr, nullptr, wh, wl, dw};
        return;
    }
    constexpr int kPerBlock = 4 / CH;
    uint8_t *ctl = space;
    int16_t *wt = (int16_t *)(space + (size_t)dw * 4 * CH);
    int32_t *win = (int32_t *)(space + (size_t)dw * (CH == 1 ? 4 : 16));
    int n = 0;
    if (row_bytes >= 16) {
        for (; n + kPerBlock <= dw; n += kPerBlock) {
            const int32_t first = xofs[n], last = xofs[n + kPerBlock - 1] + 2 * CH - 1;
            const int32_t base = first + 16 <= row_bytes ? first : row_bytes - 16;
            if (last - base > 15) break;
            win[n / kPerBlock] = base;
            for (int k = 0; k < kPerBlock; ++k) {
                const int rel = xofs[n + k] - base;
                for (int c = 0; c < CH; ++c) {
                    // Lane (k, c) holds the pair (left, right) of channel c.
                    const int lane = k * CH + c;
                    uint8_t *q = ctl + (size_t)n / kPerBlock * 16 + 4 * lane;
                    q[0] = (uint8_t)(rel + c);
                    q[1] = 0x80;
                    q[2] = (uint8_t)(rel + CH + c);
                    q[3] = 0x80;
                    if (CH == 2) {
                        wt[2 * ((size_t)n * CH + lane)] = alpha[2 * (n + k)];
                        wt[2 * ((size_t)n * CH + lane) + 1] = alpha[2 * (n + k) + 1];
                    }
                }
            }
        }
    }
    *plan = HPlan{win, ctl, CH == 1 ? alpha : wt, nullptr, nullptr, n};
}

// ---- plane drivers ----------------------------------------------------------

template <int CH>
int bilinear_plane(const ResizeKernels &k, HRowFn hrow, HalfRowFn half, SampleRowFn sample,
                   const uint8_t *src, int sw, int sh, int ss, uint8_t *dst, int dw, int dh,
                   int ds) {
    if (dw <= 0 || dh <= 0) return 0;
    if (sw <= 0 || sh <= 0) return -1;
    if (half && sw == 2 * dw && sh == 2 * dh) {
        for (int dy = 0; dy < dh; ++dy)
            half(src + (size_t)(2 * dy) * ss, src + (size_t)(2 * dy + 1) * ss,
                 dst + (size_t)dy * ds, dw);
        return 0;
    }
    if (sample && sw % dw == 0 && sh % dh == 0 && sw / dw % 2 == 1 && sh / dh % 2 == 1 &&
        sw / dw >= 3 && sh / dh >= 3) {
        const int kx = sw / dw, ky = sh / dh;
        for (int dy = 0; dy < dh; ++dy)
            sample(src + (size_t)(ky * dy + ky / 2) * ss, sw, kx, kx / 2, dst + (size_t)dy * ds,
                   dw);
        return 0;
    }

    // One block: x table, y table, x weights, y weights, the shuffle plan
    // of the vector kernels, then two row buffers on 128-byte boundaries
    // (cache lines on every target we run).
    const size_t row_elems = (size_t)dw * CH;
    const size_t off_y = align_up((size_t)dw * 4, 16);
    const size_t off_a = off_y + align_up((size_t)dh * 4, 16);
    const size_t off_b = off_a + align_up((size_t)dw * 4, 16);
    const size_t off_p = off_b + align_up((size_t)dh * 4, 16);
    const size_t off_r = off_p + (k.planned ? plan_bytes(CH, dw) : 0);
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
    HPlan plan{nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    if (k.planned && sw > 1) plan_hrow<CH>(xofs, alpha, dw, sw * CH, block + off_p, &plan);
    const VRowFn vrow = k.vrow;

    const int src_row_bytes = sw * CH;
    // A one-row source names row -1 with weight 0: replicate row 0.
    auto row_at = [&](int sy) {
        if (sy < 0) sy = 0;
        if (sy > sh - 1) sy = sh - 1;
        return src + (size_t)sy * ss;
    };
    // Passes row a into oa and, unless ob is null, row b into ob.
    auto pass = [&](int a, int16_t *oa, int b, int16_t *ob) {
        if (sw == 1) {
            hrow_single_column<CH>(row_at(a), alpha, oa, dw);
            if (ob) hrow_single_column<CH>(row_at(b), alpha, ob, dw);
        } else {
            hrow(row_at(a), ob ? row_at(b) : nullptr, src_row_bytes, xofs, alpha, &plan, oa, ob,
                 dw);
        }
    };

    // Two-row cache keyed by source row: every source row that an output
    // row weighs is passed once while it stays in use (an upscale computes
    // each row once), and a row whose vertical weight is 0 (integer steps,
    // the last row) is not passed at all; its term is 0 either way.  When an
    // output row needs two new rows they are passed together, sharing the
    // tables.
    int16_t *buf[2] = {r0, r1};
    int held[2] = {-2, -2};
    auto slot_of = [&](int sy) { return held[0] == sy ? 0 : held[1] == sy ? 1 : -1; };
    const size_t span_to = (size_t)xofs[dw - 1] + 2 * CH;
    for (int dy = 0; dy < dh; ++dy) {
        const int sy = yofs[dy];
        const int16_t b0 = beta[2 * dy], b1 = beta[2 * dy + 1];
        if (dy + 1 < dh && yofs[dy + 1] != sy) {
            prefetch_span(row_at(yofs[dy + 1]), (size_t)xofs[0], span_to);
            prefetch_span(row_at(yofs[dy + 1] + 1), (size_t)xofs[0], span_to);
        }
        int it = b0 != 0 ? slot_of(sy) : -2;  // -1: to pass, -2: not needed
        int ib = b1 != 0 ? slot_of(sy + 1) : -2;
        if (it == -1 && ib == -1) {
            pass(sy, buf[0], sy + 1, buf[1]);
            held[0] = sy;
            held[1] = sy + 1;
            it = 0;
            ib = 1;
        } else if (it == -1) {
            it = held[0] == sy + 1 ? 1 : 0;
            pass(sy, buf[it], 0, nullptr);
            held[it] = sy;
        } else if (ib == -1) {
            ib = held[0] == sy ? 1 : 0;
            pass(sy + 1, buf[ib], 0, nullptr);
            held[ib] = sy + 1;
        }
        const int16_t *top = it >= 0 ? buf[it] : buf[ib];
        const int16_t *bot = ib >= 0 ? buf[ib] : top;
        vrow(top, bot, b0, b1, dst + (size_t)dy * ds, (int)row_elems);
    }
    free(block);
    return 0;
}

// fast: the exported kernels' driver, which copies a destination row whose
// source row is the previous one's and hands the kernel two rows at a time
// (they share the column table's loads); otherwise every row is sampled on
// its own.  Both give the same bytes.
int nn_plane(NnRowFn row_fn, bool fast, size_t px, const uint8_t *src, int sw, int sh, int ss,
             uint8_t *dst, uint32_t dw, uint32_t dh, int ds, uint32_t *xt) {
    if (dw == 0 || dh == 0 || dw > INT32_MAX) return 0;
    if (sw <= 0 || sh <= 0) return -1;
    // 64-bit products: a running 32-bit sum would wrap on large planes and
    // name a column outside the row.
    for (uint32_t dx = 0; dx < dw; ++dx) xt[dx] = (uint32_t)((uint64_t)dx * (uint32_t)sw / dw);
    auto src_row = [&](uint32_t dy) { return (uint32_t)((uint64_t)dy * (uint32_t)sh / dh); };
    const size_t span_from = (size_t)xt[0] * px, span_to = (size_t)xt[dw - 1] * px + px;
    for (uint32_t dy = 0; dy < dh;) {
        const uint32_t sy = src_row(dy);
        uint8_t *d = dst + (size_t)dy * ds;
        if (fast && dy > 0 && src_row(dy - 1) == sy && (size_t)ds >= (size_t)dw * px) {
            memcpy(d, d - ds, (size_t)dw * px);
            ++dy;
            continue;
        }
        const bool pair = fast && dy + 1 < dh && src_row(dy + 1) != sy;
        const uint32_t after = dy + (pair ? 2 : 1);
        for (uint32_t k = after; k < after + (pair ? 2 : 1) && k < dh; ++k)
            if (src_row(k) != src_row(k - 1))
                prefetch_span(src + (size_t)src_row(k) * ss, span_from, span_to);
        if (pair) {
            row_fn(src + (size_t)sy * ss, src + (size_t)src_row(dy + 1) * ss, sw, xt, d, d + ds,
                   (int)dw);
        } else {
            row_fn(src + (size_t)sy * ss, nullptr, sw, xt, d, nullptr, (int)dw);
        }
        dy = after;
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

const ResizeKernels kResizeRef = {hrow_ref<1>,   hrow_ref<2>,   hrow_ref<4>,   false,   vrow_ref,
                                  nn_row_ref<1>, nn_row_ref<2>, nn_row_ref<4>, nullptr, nullptr,
                                  nullptr,       nullptr,       nullptr,       nullptr};

int resize_bilinear_c1_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh,
                           int ds) {
    return bilinear_plane<1>(kResizeRef, kResizeRef.hrow_c1, nullptr, nullptr, s, sw, sh, ss, d, dw,
                             dh, ds);
}
int resize_bilinear_c2_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh,
                           int ds) {
    return bilinear_plane<2>(kResizeRef, kResizeRef.hrow_c2, nullptr, nullptr, s, sw, sh, ss, d, dw,
                             dh, ds);
}
int resize_bilinear_c4_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh,
                           int ds) {
    return bilinear_plane<4>(kResizeRef, kResizeRef.hrow_c4, nullptr, nullptr, s, sw, sh, ss, d, dw,
                             dh, ds);
}
int resize_nn_c1_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, uint32_t dw, uint32_t dh,
                     int ds, uint32_t *xt) {
    return nn_plane(kResizeRef.nn_c1, false, 1, s, sw, sh, ss, d, dw, dh, ds, xt);
}
int resize_nn_c2_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, uint32_t dw, uint32_t dh,
                     int ds, uint32_t *xt) {
    return nn_plane(kResizeRef.nn_c2, false, 2, s, sw, sh, ss, d, dw, dh, ds, xt);
}
int resize_nn_c4_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, uint32_t dw, uint32_t dh,
                     int ds, uint32_t *xt) {
    return nn_plane(kResizeRef.nn_c4, false, 4, s, sw, sh, ss, d, dw, dh, ds, xt);
}

int resize_nv12_planes(const uint8_t *luma, const uint8_t *chroma, uint32_t sw, uint32_t sh,
                       uint32_t ss, KORA_IMAGE *dst, bool nearest) {
    uint8_t *dchroma = nv12_chroma(dst);
    if (!nearest) {
        int ret = resize_bilinear_c1(luma, (int)sw, (int)sh, (int)ss, dst->data, (int)dst->width,
                                     (int)dst->height, (int)dst->stride);
        if (ret != 0) return ret;
        return resize_bilinear_c2(chroma, (int)(sw / 2), (int)(sh / 2), (int)ss, dchroma,
                                  (int)(dst->width / 2), (int)(dst->height / 2), (int)dst->stride);
    }
    // One x table for both planes; the chroma kernel refills it.
    uint32_t *xt = (uint32_t *)calloc(dst->width, sizeof(uint32_t));
    if (!xt) return -1;
    int ret = resize_nn_c1(luma, (int)sw, (int)sh, (int)ss, dst->data, dst->width, dst->height,
                           (int)dst->stride, xt);
    if (ret == 0)
        ret = resize_nn_c2(chroma, (int)(sw / 2), (int)(sh / 2), (int)ss, dchroma, dst->width / 2,
                           dst->height / 2, (int)dst->stride, xt);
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
    return bilinear_plane<1>(kResizeSimd, kResizeSimd.hrow_c1, kResizeSimd.half_c1,
                             kResizeSimd.sample_c1, s, sw, sh, ss, d, dw, dh, ds);
}
KORA_API int resize_bilinear_c2(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw,
                                int dh, int ds) {
    return bilinear_plane<2>(kResizeSimd, kResizeSimd.hrow_c2, kResizeSimd.half_c2,
                             kResizeSimd.sample_c2, s, sw, sh, ss, d, dw, dh, ds);
}
KORA_API int resize_bilinear_c4(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw,
                                int dh, int ds) {
    return bilinear_plane<4>(kResizeSimd, kResizeSimd.hrow_c4, kResizeSimd.half_c4,
                             kResizeSimd.sample_c4, s, sw, sh, ss, d, dw, dh, ds);
}
KORA_API int resize_nn_c1(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, uint32_t dw,
                          uint32_t dh, int ds, uint32_t *xt) {
    return nn_plane(kResizeSimd.nn_c1, true, 1, s, sw, sh, ss, d, dw, dh, ds, xt);
}
KORA_API int resize_nn_c2(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, uint32_t dw,
                          uint32_t dh, int ds, uint32_t *xt) {
    return nn_plane(kResizeSimd.nn_c2, true, 2, s, sw, sh, ss, d, dw, dh, ds, xt);
}
KORA_API int resize_nn_c4(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, uint32_t dw,
                          uint32_t dh, int ds, uint32_t *xt) {
    return nn_plane(kResizeSimd.nn_c4, true, 4, s, sw, sh, ss, d, dw, dh, ds, xt);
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
