// Tensor converters: fixed-point accelerator outputs to floats.  One
// template for both element widths; the loop is plain so that the compiler
// vectorises it for the target.
#include <math.h>

#include "npu_convert.h"

namespace {

template <typename T>
void to_float(const T *src, float *dst, int shift, unsigned count, float scale) {
    if (!src || !dst) return;
    // Multiplying by a power of two is exact, so q * 2^-shift * scale is
    // rounded once, by the multiplication with scale.
    const float factor = ldexpf(scale, -shift);
    for (unsigned i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i]) * factor;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

void int8tofloat_neon(const int8_t *src, float *dst, int shift, unsigned count, float scale) {
    to_float(src, dst, shift, count, scale);
}

void int16tofloat_neon(const int16_t *src, float *dst, int shift, unsigned count, float scale) {
    to_float(src, dst, shift, count, scale);
}

}  // extern "C"
#pragma GCC visibility pop
