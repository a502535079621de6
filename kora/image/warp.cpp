// Bilinear affine warp in 10-bit fixed point.  The driver walks each
// destination row in groups of eight: runs of groups wholly inside the
// source go to a run kernel (vectorised), groups wholly outside are painted
// or skipped, and only groups that straddle the edge pay the per-pixel
// border tests.
#include <stdlib.h>

#include "kora/image/image_internal.h"

namespace kora_img {
namespace {

// round_half_away with the result held to the int32 range: a matrix may
// name positions that no 32-bit value holds, and they must stay defined.
int32_t to_fixed(float v) {
    if (v != v) return 0;
    if (v >= 2147483648.f) return INT32_MAX;
    if (v < -2147483648.f) return INT32_MIN;
    return round_half_away(v);
}

inline int32_t wrap_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }

// ---- scalar interpolation (the definition) -----------------------------------

inline uint8_t lerp2d(int a0, int a1, int b0, int b1, int fx, int fy) {
    const int top = (a0 * (1024 - fx) + a1 * fx) >> 5;
    const int bot = (b0 * (1024 - fx) + b1 * fx) >> 5;
    return (uint8_t)((top * (1024 - fy) + bot * fy) >> 15);
}

template <int CH>
void run_ref(const uint8_t *src, int ss, int32_t x0, int32_t y0, const int32_t *A, const int32_t *B,
             uint8_t *dst, int n) {
    for (int i = 0; i < n; ++i) {
        const int32_t X = wrap_add(x0, A[i]), Y = wrap_add(y0, B[i]);
        const int sx = (int16_t)(X >> 10), sy = (int16_t)(Y >> 10);
        const int fx = X & 1023, fy = Y & 1023;
        const uint8_t *t = src + (ptrdiff_t)sy * ss + (ptrdiff_t)sx * CH;
        for (int c = 0; c < CH; ++c)
            dst[i * CH + c] = lerp2d(t[c], t[CH + c], t[ss + c], t[ss + CH + c], fx, fy);
    }
}

// ---- driver -----------------------------------------------------------------

template <int CH>
struct Plane {
    const uint8_t *src;
    int sw, sh, ss;
    bool constant;
    uint8_t border[CH];

    // One pixel with its own border tests (constant mode reads the border
    // value for each tap outside the source).
    void pixel(int32_t X, int32_t Y, uint8_t *d) const {
        const int sx = (int16_t)(X >> 10), sy = (int16_t)(Y >> 10);
        const int fx = X & 1023, fy = Y & 1023;
        if (!constant) {
            if (sx < 0 || sx >= sw - 1 || sy < 0 || sy >= sh - 1) return;
        } else if (sx < -1 || sy < -1 || sx >= sw || sy >= sh) {
            for (int c = 0; c < CH; ++c) d[c] = border[c];
            return;
        }
        const bool x0in = sx >= 0 && sx < sw, x1in = sx + 1 >= 0 && sx + 1 < sw;
        const bool y0in = sy >= 0 && sy < sh, y1in = sy + 1 >= 0 && sy + 1 < sh;
        auto tap = [&](bool in, int x, int y, int c) -> int {
            return in ? src[(ptrdiff_t)y * ss + (ptrdiff_t)x * CH + c] : border[c];
        };
        for (int c = 0; c < CH; ++c)
            d[c] = lerp2d(tap(x0in && y0in, sx, sy, c), tap(x1in && y0in, sx + 1, sy, c),
                          tap(x0in && y1in, sx, sy + 1, c), tap(x1in && y1in, sx + 1, sy + 1, c),
                          fx, fy);
    }
};

// kFast: the exported kernels' driver, which finds the inside stretch of a
// row from its ends; otherwise every group is classified on its own.  Both
// give the same bytes.
template <int CH, bool kFast>
int warp_plane(WarpRunFn run, const uint8_t *src, int sw, int sh, int ss, uint8_t *dst, int dw,
               int dh, int ds, const float *m, int type, uint32_t border, int32_t *tab) {
    if (dw <= 0 || dh <= 0) return 0;
    int32_t *own = nullptr;
    if (!tab) {
        own = tab = (int32_t *)malloc((size_t)dw * 2 * sizeof(int32_t));
        if (!tab) return -1;
    }
    int32_t *A = tab, *B = tab + dw;
    for (int x = 0; x < dw; ++x) {
        A[x] = to_fixed(m[0] * (float)x * 1024.f);
        B[x] = to_fixed(m[3] * (float)x * 1024.f);
    }
    Plane<CH> p{src, sw, sh, ss, type != KORA_BORDER_TRANSPARENT, {}};
    for (int c = 0; c < CH; ++c) p.border[c] = (uint8_t)(border >> (8 * c));
    // The run kernels' word reads need the left tap this far from the row's
    // end; groups closer to the right edge take the per-pixel path, which
    // gives the same bytes.
    const int max_sx = CH == 1 ? sw - 4 : sw - 2;

    for (int y = 0; y < dh; ++y) {
        uint8_t *d = dst + (size_t)y * ds;
        const int32_t x0 = to_fixed((m[2] + (float)y * m[1]) * 1024.f);
        const int32_t y0 = to_fixed((m[5] + (float)y * m[4]) * 1024.f);
        // Ends of a group in full precision, so that positions beyond the
        // 16-bit range cannot pass for inside.
        auto inside = [&](int x) {
            const int64_t xa = ((int64_t)x0 + A[x]) >> 10, xb = ((int64_t)x0 + A[x + 7]) >> 10;
            const int64_t ya = ((int64_t)y0 + B[x]) >> 10, yb = ((int64_t)y0 + B[x + 7]) >> 10;
            return xa >= 0 && xa <= max_sx && xb >= 0 && xb <= max_sx && ya >= 0 && ya < sh - 1 &&
                   yb >= 0 && yb < sh - 1;
        };
        // A group that is not wholly inside: painted or skipped when wholly
        // outside, else pixel by pixel.
        auto edge_group = [&](int x) {
            const int sxa = (int16_t)(wrap_add(x0, A[x]) >> 10);
            const int sxb = (int16_t)(wrap_add(x0, A[x + 7]) >> 10);
            const int sya = (int16_t)(wrap_add(y0, B[x]) >> 10);
            const int syb = (int16_t)(wrap_add(y0, B[x + 7]) >> 10);
            if ((sxa <= -2 && sxb <= -2) || (sxa >= sw && sxb >= sw) || (sya <= -2 && syb <= -2) ||
                (sya >= sh && syb >= sh)) {
                if (p.constant)
                    for (int i = 0; i < 8; ++i)
                        for (int c = 0; c < CH; ++c) d[(x + i) * CH + c] = p.border[c];
                return;
            }
            for (int i = x; i < x + 8; ++i)
                p.pixel(wrap_add(x0, A[i]), wrap_add(y0, B[i]), d + i * CH);
        };
        const int groups = dw / 8;
        if (!kFast) {
            // The definition: every group classified on its own.
            for (int g = 0; g < groups; ++g) {
                if (inside(8 * g))
                    run(src, ss, x0, y0, A + 8 * g, B + 8 * g, d + 8 * g * CH, 8);
                else
                    edge_group(8 * g);
            }
        } else {
            // Along a row the integer parts of X and Y are monotonic (the
            // offsets are rounded multiples of x), so the pixels inside form
            // one interval and so do the groups wholly inside: find its ends
            // from both sides and hand the whole stretch to the run kernel,
            // whatever its vector width.
            int gl = 0;
            while (gl < groups && !inside(8 * gl)) edge_group(8 * gl++);
            if (gl < groups) {
                int gr = groups - 1;
                while (gr > gl && !inside(8 * gr)) edge_group(8 * gr--);
                run(src, ss, x0, y0, A + 8 * gl, B + 8 * gl, d + 8 * gl * CH, 8 * (gr - gl + 1));
            }
        }
        int x = 8 * groups;
        for (; x < dw; ++x) p.pixel(wrap_add(x0, A[x]), wrap_add(y0, B[x]), d + x * CH);
    }
    free(own);
    return 0;
}

}  // namespace

const WarpKernels kWarpRef = {run_ref<1>, run_ref<2>};

int warpaffine_bilinear_c1_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh,
                               int ds, const float *m, int type, uint32_t v, int32_t *tab) {
    return warp_plane<1, false>(kWarpRef.run_c1, s, sw, sh, ss, d, dw, dh, ds, m, type, v, tab);
}
int warpaffine_bilinear_c2_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh,
                               int ds, const float *m, int type, uint32_t v, int32_t *tab) {
    return warp_plane<2, false>(kWarpRef.run_c2, s, sw, sh, ss, d, dw, dh, ds, m, type, v, tab);
}

}  // namespace kora_img

using namespace kora_img;

extern "C" {

KORA_API int warpaffine_bilinear_c1(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw,
                                    int dh, int ds, const float m[6], int type, uint32_t v,
                                    int32_t *tab) {
    return warp_plane<1, true>(kWarpSimd.run_c1, s, sw, sh, ss, d, dw, dh, ds, m, type, v, tab);
}

KORA_API int warpaffine_bilinear_c2(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw,
                                    int dh, int ds, const float m[6], int type, uint32_t v,
                                    int32_t *tab) {
    return warp_plane<2, true>(kWarpSimd.run_c2, s, sw, sh, ss, d, dw, dh, ds, m, type, v, tab);
}

KORA_API int warpaffine_bilinear_yuv420sp(const KORA_IMAGE *src, KORA_IMAGE *dst, const float m[6],
                                          int type, uint32_t border) {
    int32_t *tab = (int32_t *)malloc(((size_t)dst->width + 1) * 2 * sizeof(int32_t));
    if (!tab) return -1;
    int ret = warpaffine_bilinear_c1(src->data, (int)src->width, (int)src->height, (int)src->stride,
                                     dst->data, (int)dst->width, (int)dst->height, (int)dst->stride,
                                     m, type, border & 0xFF, tab);
    if (ret != -1) {
        const float mc[6] = {m[0], m[1], m[2] / 2, m[3], m[4], m[5] / 2};
        ret = warpaffine_bilinear_c2(nv12_chroma(src), (int)(src->width / 2),
                                     (int)(src->height / 2), (int)src->stride, nv12_chroma(dst),
                                     (int)(dst->width / 2), (int)(dst->height / 2),
                                     (int)dst->stride, mc, type, (border >> 8) & 0xFFFF, tab);
    }
    free(tab);
    return ret;
}

}  // extern "C"
