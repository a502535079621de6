/* Tensor converters of the camera's system-on-chip software (stand-in):
 * fixed-point tensors written by the accelerator to floats.
 *
 * Element q becomes q * 2^-shift * scale; `shift` may be negative.  `src`
 * and `dst` hold `count` elements and must not overlap.  Thread-safe, no
 * state. */
#ifndef PLATFORM_NPU_CONVERT_H
#define PLATFORM_NPU_CONVERT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void int8tofloat_neon(const int8_t *src, float *dst, int shift, unsigned count, float scale);
void int16tofloat_neon(const int16_t *src, float *dst, int shift, unsigned count, float scale);

#ifdef __cplusplus
}
#endif

#endif
