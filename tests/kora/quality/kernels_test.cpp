/*
 * Runs the optimised row kernels and their plain reference versions on the same random bytes and
 * requires equal output, then checks the score combination against worked totals. Inputs sit in
 * guarded buffers, and each output has one sentinel element past its end, so a kernel that runs
 * over its row is noticed. The seeds are fixed, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kora/core/kora.h"
#include "kora/quality/quality_internal.h"
#include "support/guarded_buffer.h"

namespace {

using test_support::GuardedBuf;

void randomize(uint8_t *p, size_t n, std::mt19937 &rng) {
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(rng());
}

TEST(IqaKernels, FilterRowMatchesReference) {
    std::mt19937 rng(7);
    const int32_t sharp[9] = {1, 4, 1, 4, -20, 4, 1, 4, 1};
    // The lengths fall on and beside multiples of 4, 8 and 16, and include the empty row.
    for (int n : {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 38, 64, 101}) {
        for (int trial = 0; trial < 4; ++trial) {
            int32_t k[9];
            for (int32_t &v : k) v = trial == 0 ? 0 : int32_t(rng() % 2001) - 1000;
            if (trial == 1) std::memcpy(k, sharp, sizeof(k));
            if (trial == 3)  // sums that wrap: both paths wrap alike
                for (int32_t &v : k) v = int32_t(rng());
            // A 3 x 3 filter needs one neighbour on each side, so n outputs read n + 2 inputs per
            // row.
            GuardedBuf r0(n + 2), r1(n + 2), r2(n + 2);
            randomize(r0.data(), r0.size(), rng);
            randomize(r1.data(), r1.size(), rng);
            randomize(r2.data(), r2.size(), rng);
            std::vector<uint32_t> want(n + 1, 0xdeadbeef), got(n + 1, 0xdeadbeef);
            kora_iqa_k::filter_row_ref(r0.data(), r1.data(), r2.data(), k, want.data(), n);
            kora_iqa_k::filter_row(r0.data(), r1.data(), r2.data(), k, got.data(), n);
            ASSERT_EQ(got, want) << "n " << n << " trial " << trial;
            // Equal vectors alone would miss both versions overwriting the sentinel with the same
            // value.
            ASSERT_EQ(got[n], 0xdeadbeefu);
        }
    }
}

TEST(IqaKernels, RgbToLumaMatchesReference) {
    std::mt19937 rng(8);
    for (int n : {0, 1, 7, 8, 15, 16, 17, 33, 64, 1000}) {
        GuardedBuf rgb(size_t(n) * 3);
        randomize(rgb.data(), rgb.size(), rng);
        std::vector<uint8_t> want(n + 1, 0x5a), got(n + 1, 0x5a);
        kora_iqa_k::rgb_to_luma_ref(rgb.data(), want.data(), n);
        kora_iqa_k::rgb_to_luma(rgb.data(), got.data(), n);
        ASSERT_EQ(got, want) << n;
        ASSERT_EQ(got[n], 0x5a);
    }
    const uint8_t px[9] = {255, 255, 255, 255, 0, 0, 0, 0, 255};
    uint8_t y[3];
    kora_iqa_k::rgb_to_luma(px, y, 3);
    EXPECT_EQ(y[0], 255);
    EXPECT_EQ(y[1], 75);  // 38 * 255 >> 7
    EXPECT_EQ(y[2], 29);  // 15 * 255 >> 7
}

TEST(IqaTotal, Combination) {
    EXPECT_EQ(kora_iqa_k::iqa_total(100, 100, 100, 100, 100, 100), 100);
    EXPECT_EQ(kora_iqa_k::iqa_total(0, 0, 0, 0, 0, 0), 0);
    // A weak component halves its distance to the rest: q = 48, m = 15
    // gives (15 + 48) / 2 = 31, then 0.6 * 31 + 40.
    EXPECT_EQ(kora_iqa_k::iqa_total(15, 100, 99, 100, 100, 100), 58);
    // A poor aspect pulls q towards it: q = 95 -> (95 + 10) / 3 = 35.
    EXPECT_EQ(kora_iqa_k::iqa_total(100, 100, 5, 100, 100, 0), 21);
}

}  // namespace
