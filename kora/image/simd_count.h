// Path counters of the vector kernels, compiled into test builds only.
//
// A vector kernel that silently falls back to its scalar tail on some
// target (a loop that needs more pixels than the target's lane count ever
// gives it) still produces the right bytes, so comparing bytes cannot see
// it.  With KORA_SIMD_COUNT defined, every vector kernel adds, to counters
// of its kernel and of the SIMD target it was compiled for, the number of
// output elements it was asked for and the number its vector code
// produced; the target tests read the counters and require the vector code
// to have produced the bulk of each output.  In the library the macro
// expands to nothing.
#ifndef KORA_IMAGE_SIMD_COUNT_H
#define KORA_IMAGE_SIMD_COUNT_H

#include <stdint.h>

namespace kora_simd_count {

enum Kernel {
    kResizeH1,  // bilinear horizontal pass, outputs (pixels)
    kResizeH2,
    kResizeH4,
    kResizeV,     // bilinear vertical pass, output bytes
    kResizeHalf,  // exact 2:1 means, output pixels
    kNn1,         // nearest neighbour, output pixels
    kNn2,
    kNn4,
    kWarp1,  // affine warp, output pixels
    kWarp2,
    kRotate,  // quarter turns, pixels moved by the blocked code
    kRemap,   // undistortion, table entries
    kFilter,  // quality 3 x 3 filter, responses
    kLuma,    // quality RGB to luma, pixels
    kKernels
};

// Index of a target bit (HWY_TARGET is one bit of a 64-bit mask).
constexpr int target_index(uint64_t bit) {
    int i = 0;
    while (bit > 1) {
        bit >>= 1;
        ++i;
    }
    return i;
}

struct Count {
    uint64_t vector, total;
};

#ifdef KORA_SIMD_COUNT
// Defined by the test that reads it.
extern Count g_count[64][kKernels];
#define KORA_COUNT(kernel, vec, all)                                                          \
    do {                                                                                      \
        ::kora_simd_count::Count &c_ =                                                        \
            ::kora_simd_count::g_count[::kora_simd_count::target_index((uint64_t)HWY_TARGET)] \
                                      [::kora_simd_count::kernel];                            \
        c_.vector += (uint64_t)(vec);                                                         \
        c_.total += (uint64_t)(all);                                                          \
    } while (0)
#else
#define KORA_COUNT(kernel, vec, all) ((void)0)
#endif

}  // namespace kora_simd_count

#endif
