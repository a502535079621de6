// Every SIMD target compiled into this build gives the same bytes as the
// scalar definitions, on planes placed against guard pages so that a read
// or write outside the source or destination faults.
#include <stdio.h>

#include <functional>
#include <string>

#include "hwy/targets.h"
#include "kora/image/image_internal.h"
#include "kora/image/image_test_util.h"

using namespace kora_img;

namespace {

// Runs `f` once per compiled target that this CPU supports, with dispatch
// restricted to it.  A build with a single target (the camera's NEON)
// dispatches statically: there is only that one to run.
constexpr bool kSingleTarget = (HWY_TARGETS & (HWY_TARGETS - 1)) == 0;

void for_each_target(const std::function<void(const char *)> &f) {
    if (kSingleTarget) {
        f(hwy::TargetName(HWY_TARGETS));
        return;
    }
    const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());
    for (int64_t t : targets) {
        hwy::SetSupportedTargetsForTest(t);
        f(hwy::TargetName(t));
    }
    hwy::SetSupportedTargetsForTest(0);
}

TEST(ImageSimd, BuildHasAVectorTarget) {
    bool vector = (HWY_TARGETS & ~(int64_t)(HWY_SCALAR | HWY_EMU128)) != 0;
    if (!kSingleTarget) {
        vector = false;  // compiled is not enough: this CPU must run one
        for (int64_t t : hwy::SupportedAndGeneratedTargets())
            vector |= t != HWY_SCALAR && t != HWY_EMU128;
    }
    EXPECT_TRUE(vector) << "only scalar targets compiled";
}

// A plane of w x h pixels of `bpp` bytes with `stride`, the last row cut to
// its pixels so that the buffer ends exactly where the plane does.
size_t plane_bytes(int w, int h, int bpp, int stride) {
    return h == 0 || w == 0 ? 0 : (size_t)(h - 1) * stride + (size_t)w * bpp;
}

struct PlaneCase {
    int sw, sh, dw, dh, sextra, dextra;
};

using PlaneFn = int (*)(const uint8_t *, int, int, int, uint8_t *, int, int, int);
using NnFn = int (*)(const uint8_t *, int, int, int, uint8_t *, uint32_t, uint32_t, int,
                     uint32_t *);

// Ref and every target resize the same random source into destinations
// pre-filled with the same random bytes; all results must match.
void check_bilinear(PlaneFn fn, PlaneFn ref, int bpp, const PlaneCase &c, std::mt19937 &rng,
                    bool at_end) {
    const int ss = c.sw * bpp + c.sextra, ds = c.dw * bpp + c.dextra;
    GuardedBuf src(plane_bytes(c.sw, c.sh, bpp, ss), at_end);
    fill_random(src.data(), src.size(), rng);
    const size_t dn = plane_bytes(c.dw, c.dh, bpp, ds);
    std::vector<uint8_t> init(dn);
    fill_random(init.data(), dn, rng);
    GuardedBuf want(dn, at_end);
    memcpy(want.data(), init.data(), dn);
    ASSERT_EQ(0, ref(src.data(), c.sw, c.sh, ss, want.data(), c.dw, c.dh, ds));
    for_each_target([&](const char *name) {
        GuardedBuf got(dn, at_end);
        memcpy(got.data(), init.data(), dn);
        ASSERT_EQ(0, fn(src.data(), c.sw, c.sh, ss, got.data(), c.dw, c.dh, ds));
        ASSERT_EQ(want.bytes(), got.bytes()) << name << " c" << bpp << " " << c.sw << "x" << c.sh
                                             << " -> " << c.dw << "x" << c.dh;
    });
}

void check_nn(NnFn fn, NnFn ref, int bpp, const PlaneCase &c, std::mt19937 &rng, bool at_end) {
    const int ss = c.sw * bpp + c.sextra, ds = c.dw * bpp + c.dextra;
    GuardedBuf src(plane_bytes(c.sw, c.sh, bpp, ss), at_end);
    fill_random(src.data(), src.size(), rng);
    const size_t dn = plane_bytes(c.dw, c.dh, bpp, ds);
    std::vector<uint8_t> init(dn);
    fill_random(init.data(), dn, rng);
    GuardedBuf want(dn, at_end);
    memcpy(want.data(), init.data(), dn);
    std::vector<uint32_t> xt(c.dw);
    ASSERT_EQ(0, ref(src.data(), c.sw, c.sh, ss, want.data(), c.dw, c.dh, ds, xt.data()));
    for_each_target([&](const char *name) {
        GuardedBuf got(dn, at_end);
        memcpy(got.data(), init.data(), dn);
        GuardedBuf xtab(c.dw * sizeof(uint32_t), at_end);
        ASSERT_EQ(0, fn(src.data(), c.sw, c.sh, ss, got.data(), c.dw, c.dh, ds,
                        (uint32_t *)xtab.data()));
        ASSERT_EQ(want.bytes(), got.bytes()) << name << " nn c" << bpp << " " << c.sw << "x"
                                             << c.sh << " -> " << c.dw << "x" << c.dh;
    });
}

std::vector<PlaneCase> resize_cases(std::mt19937 &rng) {
    std::vector<PlaneCase> cases;
    auto small = [&](int lo, int hi) { return lo + (int)(rng() % (unsigned)(hi - lo + 1)); };
    // Every width from 1 to 70 on both sides: up, down and 1:1.
    for (int w = 1; w <= 70; ++w) {
        cases.push_back({w, small(1, 9), small(1, 70), small(1, 9), small(0, 7), small(0, 7)});
        cases.push_back({small(1, 70), small(1, 9), w, small(1, 9), small(0, 7), small(0, 7)});
        cases.push_back({w, small(2, 6), w, small(2, 6), small(0, 3), 0});
    }
    cases.push_back({1920, 1080, 640, 360, 0, 0});
    cases.push_back({640, 360, 1920, 1080, 64, 0});
    cases.push_back({1920, 1080, 416, 416, 0, 32});
    cases.push_back({1279, 719, 641, 359, 1, 3});
    cases.push_back({2, 2, 1000, 3, 0, 0});
    return cases;
}

TEST(ImageSimd, BilinearMatchesReference) {
    std::mt19937 rng(20261222);
    const auto cases = resize_cases(rng);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        const bool big = c.sw * c.sh > 100000 || c.dw * c.dh > 100000;
        check_bilinear(resize_bilinear_c1, resize_bilinear_c1_ref, 1, c, rng, i % 2 == 0);
        // The wide kernels on big frames take the halved chroma geometry.
        PlaneCase h = big ? PlaneCase{c.sw / 2, c.sh / 2, c.dw / 2, c.dh / 2, c.sextra, c.dextra}
                          : c;
        check_bilinear(resize_bilinear_c2, resize_bilinear_c2_ref, 2, h, rng, i % 2 == 1);
        check_bilinear(resize_bilinear_c4, resize_bilinear_c4_ref, 4, h, rng, i % 2 == 0);
        if (HasFatalFailure()) return;
    }
}

TEST(ImageSimd, NearestMatchesReference) {
    std::mt19937 rng(77);
    const auto cases = resize_cases(rng);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        check_nn(resize_nn_c1, resize_nn_c1_ref, 1, c, rng, i % 2 == 0);
        check_nn(resize_nn_c2, resize_nn_c2_ref, 2, c, rng, i % 2 == 1);
        check_nn(resize_nn_c4, resize_nn_c4_ref, 4, c, rng, i % 2 == 0);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
