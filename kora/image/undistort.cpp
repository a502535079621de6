// Lens undistortion: a per-camera table of source positions, computed once
// with the lens model, and a per-frame copy through it.
#include <math.h>

#include "kora/image/image_internal.h"

namespace kora_img {
namespace {

// Truncation toward zero of a double that may be NaN or beyond 32 bits.
int32_t trunc_to_i32(double v) {
    if (v != v) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return (int32_t)v;
}

void remap_ref(const uint8_t *src, uint8_t *dst, const int16_t *table, uint32_t w, uint32_t h,
               size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
        const int sx = table[2 * i], sy = table[2 * i + 1];
        if (sx >= 0 && sy >= 0 && (uint32_t)sx < w && (uint32_t)sy < h)
            dst[i] = src[(size_t)sy * w + (size_t)sx];
    }
}

}  // namespace

const RemapFn kRemapRef = remap_ref;

}  // namespace kora_img

using namespace kora_img;

extern "C" {

KORA_API int calc_mapping_table(uint8_t model, const double *camera, const double *coeffs,
                                int16_t *table, unsigned width, unsigned height) {
    const double fx = camera[0], cx = camera[2], fy = camera[4], cy = camera[5];
    // The back-projection uses the focal lengths as 16-bit integers.
    const float fxi = (float)(int16_t)(trunc_to_i32(fx) & 0xFFFF);
    const float fyi = (float)(int16_t)(trunc_to_i32(fy) & 0xFFFF);
    // Pinhole: k1, k2 radial, p1, p2 tangential; fisheye: k1..k4.
    const double k1 = coeffs[0], k2 = coeffs[1], k3 = coeffs[2], k4 = coeffs[3];
    const double p1 = coeffs[2], p2 = coeffs[3];
    int16_t *e = table;
    for (unsigned v = 0; v < height; ++v) {
        for (unsigned u = 0; u < width; ++u, e += 2) {
            const float x = (float)((u - cx) / fx), y = (float)((v - cy) / fy);
            float xd, yd;
            if (model == 0) {
                const float r2 = x * x + y * y;
                const double radial = 1.0 + k1 * r2 + k2 * (double)(r2 * r2);
                const float tx = r2 + 2.f * x * x, ty = r2 + 2.f * y * y;
                xd = (float)(radial * x + 2.0 * p1 * x * y + p2 * tx);
                yd = (float)(radial * y + p1 * ty + 2.0 * p2 * x * y);
            } else {
                const float r = sqrtf(x * x + y * y);
                if (r == 0.f) {
                    // The principal point itself: the distortion's limit
                    // there is the identity.
                    xd = yd = 0.f;
                } else {
                    const float t = (float)atan((double)r);
                    const float t2 = t * t, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
                    const float td = (float)((1.0 + k1 * t2 + k2 * t4 + k3 * t6 + k4 * t8) * t);
                    xd = x * td / r;
                    yd = y * td / r;
                }
            }
            e[0] = (int16_t)(trunc_to_i32((double)(xd * fxi) + cx) & 0xFFFF);
            e[1] = (int16_t)(trunc_to_i32((double)(yd * fyi) + cy) & 0xFFFF);
        }
    }
    return 0;
}

KORA_API int undistort_img(const uint8_t *src, uint8_t *dst, const int16_t *table, unsigned width,
                           unsigned height) {
    if (!src || !dst) return -1;
    const size_t n = (size_t)width * height;
    if (n == 0) return 0;
    kRemapSimd(src, dst, table, width, height, 0, n);
    return 0;
}

}  // extern "C"
