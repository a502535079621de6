// Row kernels of the face quality grading, shared by quality.cpp and its
// vector versions in quality_simd.cpp.  Not installed.
#ifndef KORA_QUALITY_QUALITY_INTERNAL_H
#define KORA_QUALITY_QUALITY_INTERNAL_H

#include <cstdint>

namespace kora_iqa_k {

// One row of the 3 x 3 correlation: out[x] takes its taps from columns
// x, x + 1, x + 2 of the three rows.  Sums wrap at 32 bits; the magnitude is
// taken as an unsigned value so that even the most negative sum has one.
inline void filter_row_ref(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                           const int32_t *k, uint32_t *out, int n) {
    for (int x = 0; x < n; ++x) {
        uint32_t s = 0;
        for (int b = 0; b < 3; ++b)
            s += uint32_t(k[b]) * r0[x + b] + uint32_t(k[3 + b]) * r1[x + b] +
                 uint32_t(k[6 + b]) * r2[x + b];
        out[x] = int32_t(s) < 0 ? 0u - s : s;
    }
}

// Luma of packed R, G, B pixels.
inline void rgb_to_luma_ref(const uint8_t *rgb, uint8_t *y, int n) {
    for (int i = 0; i < n; ++i)
        y[i] = uint8_t((38 * rgb[3 * i] + 75 * rgb[3 * i + 1] + 15 * rgb[3 * i + 2]) >> 7);
}

// The total grade from the six component grades: the weaker of sharpness
// and pose weighs most, and a very poor component or box aspect drags the
// total down further.
inline int iqa_total(int sharpness, int pose, int aspect, int symmetry, int brightness, int size) {
    const int lo = sharpness < pose ? sharpness : pose, hi = sharpness < pose ? pose : sharpness;
    int q = int(0.6 * lo + 0.2 * hi + 0.05 * aspect + 0.05 * symmetry + 0.1 * brightness);
    const int m = brightness < lo ? brightness : lo;
    if (m <= 30) q = (m + q) / 2;
    if (aspect <= 10) q = (q + 2 * aspect) / 3;
    return int(0.6 * q + 0.4 * size);
}

// Vector versions with identical results (quality_simd.cpp).
void filter_row(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const int32_t *k,
                uint32_t *out, int n);
void rgb_to_luma(const uint8_t *rgb, uint8_t *y, int n);

}  // namespace kora_iqa_k

#endif
