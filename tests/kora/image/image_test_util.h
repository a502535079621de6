// Test helpers for the image primitives: page-guarded buffers (from
// tests/support), seeded random planes and a loop over every SIMD target
// this build compiled.
#ifndef TESTS_KORA_IMAGE_IMAGE_TEST_UTIL_H
#define TESTS_KORA_IMAGE_IMAGE_TEST_UTIL_H

#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/guarded_buffer.h"

using test_support::GuardedBuf;

inline void fill_random(uint8_t *p, size_t n, std::mt19937 &rng) {
    for (size_t i = 0; i < n; ++i) p[i] = (uint8_t)rng();
}

#endif
