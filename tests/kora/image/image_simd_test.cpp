// Every SIMD target compiled into this build gives the same bytes as the
// scalar definitions, on planes placed against guard pages so that a read
// or write outside the source or destination faults.
#include <math.h>
#include <stdio.h>

#include <functional>
#include <string>

#include "hwy/targets.h"
#include "kora/image/image_internal.h"
#include "kora/image/image_test_util.h"
#include "kora/image/simd_count.h"
#include "kora/quality/quality_internal.h"

using namespace kora_img;

namespace {

// Runs `f` once per compiled target that this CPU supports, with dispatch
// restricted to it.  A build with a single target (the camera's NEON)
// dispatches statically: there is only that one to run.
constexpr bool kSingleTarget = (HWY_TARGETS & (HWY_TARGETS - 1)) == 0;

// An assertion that fails inside `f` leaves only that call of `f`, and the loop goes on with the
// next target. Callers therefore have to test HasFatalFailure themselves before they go on to
// another case.
void for_each_target(const std::function<void(const char *)> &f) {
    if (kSingleTarget) {
        f(hwy::TargetName(HWY_TARGETS));
        return;
    }
    // Targets that are both compiled in and supported by this CPU; running any other could hit an
    // illegal instruction.
    const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());
    for (int64_t t : targets) {
        hwy::SetSupportedTargetsForTest(t);
        f(hwy::TargetName(t));
    }
    // Zero lifts the restriction, so that later code dispatches to the best target again.
    hwy::SetSupportedTargetsForTest(0);
}

TEST(ImageSimd, BuildHasAVectorTarget) {
    // HWY_TARGETS is a mask with one bit for each compiled target. Any bit left after removing the
    // scalar and emulated ones is a real vector target.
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
    // Five pixels of 2 bytes in 3 rows with stride 12 need 2 * 12 + 10 = 34 bytes, not 36. The
    // test for empty planes keeps h - 1 from going negative.
    return h == 0 || w == 0 ? 0 : (size_t)(h - 1) * stride + (size_t)w * bpp;
}

// sextra and dextra are bytes added to a row of pixels to make the source and destination strides,
// so 0 means tightly packed rows.
struct PlaneCase {
    int sw, sh, dw, dh, sextra, dextra;
};

using PlaneFn = int (*)(const uint8_t *, int, int, int, uint8_t *, int, int, int);
using NnFn = int (*)(const uint8_t *, int, int, int, uint8_t *, uint32_t, uint32_t, int,
                     uint32_t *);

// `ref` once and `fn` on every target work on the same random source into
// destinations holding the same random bytes; the results must match.  Both
// take (source, destination) and return the kernel's result.
template <class Ref, class Fn>
void compare(size_t src_bytes, size_t dst_bytes, bool at_end, std::mt19937 &rng, Ref ref, Fn fn,
             const std::string &what) {
    GuardedBuf src(src_bytes, at_end);
    fill_random(src.data(), src.size(), rng);
    // Random rather than zeroed destinations make stray writes visible: a byte in the stride
    // padding that a kernel should leave alone has to keep its initial value, because whole
    // buffers are compared.
    std::vector<uint8_t> init(dst_bytes);
    fill_random(init.data(), dst_bytes, rng);
    GuardedBuf want(dst_bytes, at_end);
    memcpy(want.data(), init.data(), dst_bytes);
    // The reference runs once, ahead of the loop, so its result does not depend on the target
    // being tested.
    ASSERT_EQ(0, ref(src.data(), want.data())) << what;
    for_each_target([&](const char *name) {
        // A fresh buffer for each target, reset to the same bytes, so that no output of the
        // previous target can hide a pixel this one failed to write.
        GuardedBuf got(dst_bytes, at_end);
        memcpy(got.data(), init.data(), dst_bytes);
        ASSERT_EQ(0, fn(src.data(), got.data())) << name << " " << what;
        ASSERT_EQ(want.bytes(), got.bytes()) << name << " " << what;
    });
}

std::string describe(const char *kind, int bpp, int sw, int sh, int dw, int dh) {
    return std::string(kind) + " c" + std::to_string(bpp) + " " + std::to_string(sw) + "x" +
           std::to_string(sh) + " -> " + std::to_string(dw) + "x" + std::to_string(dh);
}

void check_bilinear(PlaneFn fn, PlaneFn ref, int bpp, const PlaneCase &c, std::mt19937 &rng,
                    bool at_end) {
    const int ss = c.sw * bpp + c.sextra, ds = c.dw * bpp + c.dextra;
    compare(
        plane_bytes(c.sw, c.sh, bpp, ss), plane_bytes(c.dw, c.dh, bpp, ds), at_end, rng,
        [&](const uint8_t *s, uint8_t *d) { return ref(s, c.sw, c.sh, ss, d, c.dw, c.dh, ds); },
        [&](const uint8_t *s, uint8_t *d) { return fn(s, c.sw, c.sh, ss, d, c.dw, c.dh, ds); },
        describe("bilinear", bpp, c.sw, c.sh, c.dw, c.dh));
}

void check_nn(NnFn fn, NnFn ref, int bpp, const PlaneCase &c, std::mt19937 &rng, bool at_end) {
    const int ss = c.sw * bpp + c.sextra, ds = c.dw * bpp + c.dextra;
    // The reference fills an ordinary vector, while the kernel under test gets the guarded table
    // below. The two tables are not compared, only the pixels.
    std::vector<uint32_t> xt(c.dw);
    GuardedBuf xtab(c.dw * sizeof(uint32_t), at_end);  // the kernel's writes stay inside
    compare(
        plane_bytes(c.sw, c.sh, bpp, ss), plane_bytes(c.dw, c.dh, bpp, ds), at_end, rng,
        [&](const uint8_t *s, uint8_t *d) {
            return ref(s, c.sw, c.sh, ss, d, c.dw, c.dh, ds, xt.data());
        },
        [&](const uint8_t *s, uint8_t *d) {
            return fn(s, c.sw, c.sh, ss, d, c.dw, c.dh, ds, (uint32_t *)xtab.data());
        },
        describe("nearest", bpp, c.sw, c.sh, c.dw, c.dh));
}

std::vector<PlaneCase> resize_cases(std::mt19937 &rng) {
    std::vector<PlaneCase> cases;
    // Inclusive at both ends. The output of mt19937 is fixed by the standard, while that of the
    // library distributions is not, so the plain modulo gives the same cases with each standard
    // library.
    auto small = [&](int lo, int hi) { return lo + (int)(rng() % (unsigned)(hi - lo + 1)); };
    // Every width from 1 to 70 on both sides: up, down and 1:1.
    for (int w = 1; w <= 70; ++w) {
        cases.push_back({w, small(1, 9), small(1, 70), small(1, 9), small(0, 7), small(0, 7)});
        cases.push_back({small(1, 70), small(1, 9), w, small(1, 9), small(0, 7), small(0, 7)});
        // Equal widths with independent heights: columns map 1:1 while rows may still be scaled.
        cases.push_back({w, small(2, 6), w, small(2, 6), small(0, 3), 0});
        // Both axes are exactly halved, as w = 5 and h = 2 turn 10x4 into 5x2.
        const int h = small(1, 5);  // exact 2:1, which has a path of its own
        cases.push_back({2 * w, 2 * h, w, h, small(0, 7), small(0, 7)});
        // Odd whole-number steps, which sample the cells' centres.
        const int k = w % 3 == 0 ? 5 : 3;
        // For an odd step k the centre of output x falls on source pixel k * x + (k - 1) / 2: with
        // k = 3, output 2 reads column 7 and nothing needs blending.
        cases.push_back({k * w, k * h, w, h, small(0, 7), small(0, 7)});
    }
    cases.push_back({1280, 720, 640, 360, 0, 0});
    cases.push_back({1920, 1080, 640, 360, 0, 0});
    // Enlarging by three, with 64 bytes of padding after each source row.
    cases.push_back({640, 360, 1920, 1080, 64, 0});
    cases.push_back({1920, 1080, 416, 416, 0, 32});
    // One pixel away from 2:1 on both sides, so the exact-half path must not be taken by mistake.
    cases.push_back({1279, 719, 641, 359, 1, 3});
    // The detector inputs and odd ratios, a whole 4:1 step and a downscale
    // whose blocks of outputs do not fit one shuffle window.
    cases.push_back({1920, 1080, 640, 384, 0, 0});
    // Both axes shrink by 2.5, so source positions alternate between two fractions.
    cases.push_back({1280, 720, 512, 288, 0, 0});
    cases.push_back({1280, 720, 500, 300, 3, 1});
    cases.push_back({1280, 720, 320, 180, 0, 0});
    cases.push_back({1920, 1080, 200, 120, 0, 5});
    // Two source columns spread over 1000 outputs: nearly every output lies at or beyond a source
    // edge or between the same two pixels.
    cases.push_back({2, 2, 1000, 3, 0, 0});
    return cases;
}

TEST(ImageSimd, BilinearMatchesReference) {
    std::mt19937 rng(20261222);
    const auto cases = resize_cases(rng);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        // More than 100000 pixels on either side counts as big. 1280x720 to 640x360 qualifies and
        // becomes 640x360 to 320x180 for the wider kernels, which keeps the 2:1 ratio at a quarter
        // of the work.
        const bool big = c.sw * c.sh > 100000 || c.dw * c.dh > 100000;
        check_bilinear(resize_bilinear_c1, resize_bilinear_c1_ref, 1, c, rng, i % 2 == 0);
        // The wide kernels on big frames take the halved chroma geometry.
        PlaneCase h =
            big ? PlaneCase{c.sw / 2, c.sh / 2, c.dw / 2, c.dh / 2, c.sextra, c.dextra} : c;
        // The placement argument is the opposite of the one in the calls around it, so each case
        // exercises both placements across the three pixel sizes.
        check_bilinear(resize_bilinear_c2, resize_bilinear_c2_ref, 2, h, rng, i % 2 == 1);
        check_bilinear(resize_bilinear_c4, resize_bilinear_c4_ref, 4, h, rng, i % 2 == 0);
        // An assertion in a helper returns from the helper alone; without this check the loop
        // would go on and report the same fault for many more cases.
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

namespace {

using WarpFn = int (*)(const uint8_t *, int, int, int, uint8_t *, int, int, int, const float *, int,
                       uint32_t, int32_t *);

// m maps destination to source: the source position of output (x, y) is (m[0] * x + m[1] * y +
// m[2], m[3] * x + m[4] * y + m[5]).
struct WarpCase {
    int sw, sh, dw, dh;
    float m[6];
};

// A rotation and scale about the centres, with a random shift of up to a
// quarter of the source, so that groups fall inside, outside and across.
WarpCase random_warp(std::mt19937 &rng, int sw, int sh, int dw, int dh) {
    std::uniform_real_distribution<float> u(0.f, 1.f);
    // An angle from about -pi to pi and a scale of 0.3 to 3 source pixels for each output pixel,
    // so both enlarging and shrinking occur.
    const float a = (u(rng) * 2 - 1) * 3.1416f, s = 0.3f + 2.7f * u(rng);
    const float c = s * cosf(a), n = s * sinf(a);
    const float tx = (u(rng) - 0.5f) * sw * 0.5f, ty = (u(rng) - 0.5f) * sh * 0.5f;
    WarpCase w{sw, sh, dw, dh, {c, -n, 0, n, c, 0}};
    // Chosen so that the destination's centre lands on the source's centre plus the shift. With no
    // rotation, s = 2, sw = 40 and dw = 10, m[2] is 20 + tx - 10, and x = 5 maps to 2 * 5 + 10 +
    // tx = 20 + tx.
    w.m[2] = sw / 2.f + tx - (c * dw / 2.f - n * dh / 2.f);
    w.m[5] = sh / 2.f + ty - (n * dw / 2.f + c * dh / 2.f);
    return w;
}

void check_warp(WarpFn fn, WarpFn ref, int bpp, const WarpCase &c, int type, bool with_tab,
                std::mt19937 &rng, bool at_end) {
    const int ss = c.sw * bpp + (int)(rng() % 5), ds = c.dw * bpp + (int)(rng() % 5);
    const uint32_t border = rng();
    // Two entries for each destination column when the kernel is to get a table. The reference is
    // always given null, so the result may not depend on whether a table was passed.
    std::vector<int32_t> tab(with_tab ? 2 * c.dw : 0);
    // The matrix goes into the failure text, since a random warp could not be told from the sizes
    // alone.
    char m[160];
    snprintf(m, sizeof m, " type %d m %g %g %g %g %g %g", type, c.m[0], c.m[1], c.m[2], c.m[3],
             c.m[4], c.m[5]);
    compare(
        plane_bytes(c.sw, c.sh, bpp, ss), plane_bytes(c.dw, c.dh, bpp, ds), at_end, rng,
        [&](const uint8_t *s, uint8_t *d) {
            return ref(s, c.sw, c.sh, ss, d, c.dw, c.dh, ds, c.m, type, border, nullptr);
        },
        [&](const uint8_t *s, uint8_t *d) {
            return fn(s, c.sw, c.sh, ss, d, c.dw, c.dh, ds, c.m, type, border,
                      with_tab ? tab.data() : nullptr);
        },
        describe("warp", bpp, c.sw, c.sh, c.dw, c.dh) + m);
}

TEST(ImageSimd, WarpMatchesReference) {
    std::mt19937 rng(4404);
    std::vector<WarpCase> cases;
    auto r = [&](int lo, int hi) { return lo + (int)(rng() % (unsigned)(hi - lo + 1)); };
    for (int w = 1; w <= 70; ++w) {
        cases.push_back(random_warp(rng, r(1, 70), r(1, 12), w, r(1, 9)));
        cases.push_back(random_warp(rng, w, r(1, 12), r(1, 70), r(1, 9)));
    }
    for (int i = 0; i < 20; ++i)
        cases.push_back(random_warp(rng, r(64, 400), r(64, 300), r(8, 200), r(8, 200)));
    cases.push_back(random_warp(rng, 1920, 1080, 112, 112));
    cases.push_back(random_warp(rng, 1920, 1080, 640, 640));
    // The identity, where each output falls exactly on a source pixel, followed by a pure shift by
    // fractions, where each output blends neighbours with constant weights.
    cases.push_back({50, 40, 50, 40, {1, 0, 0, 0, 1, 0}});
    cases.push_back({50, 40, 45, 40, {1, 0, 0.5f, 0, 1, -0.25f}});
    // Positions far beyond 16 bits, where the 16-bit integer parts wrap.
    cases.push_back({64, 48, 40, 16, {3000.f, 0, 0, 0, 1, 0}});
    // At about 1e7 each x lies far outside the 64 columns, yet its low 16 bits alone could look
    // like a valid column. In the case above, output 11 already sits at 33000, past the 32767 of a
    // signed 16-bit number.
    cases.push_back({64, 48, 40, 16, {1, 0, 0, 1e7f, 700.f, -5e6f}});
    for (size_t i = 0; i < cases.size(); ++i) {
        const int type = (int)(i % 3);  // 2: any other value is constant
        WarpCase c2 = cases[i];
        // Large sources are halved for the two-byte kernel together with the shift, while the
        // destination and the linear part of the matrix stay as they are.
        if (c2.sw * c2.sh > 100000) c2.sw /= 2, c2.sh /= 2, c2.m[2] /= 2, c2.m[5] /= 2;
        check_warp(warpaffine_bilinear_c1, warpaffine_bilinear_c1_ref, 1, cases[i], type, i % 2,
                   rng, i % 2 == 0);
        // i % 4 settles the table and the placement, and type has a period of 3, so twelve
        // consecutive cases cover every combination of the three.
        check_warp(warpaffine_bilinear_c2, warpaffine_bilinear_c2_ref, 2, c2, type, i % 4 < 2, rng,
                   i % 2 == 1);
        if (HasFatalFailure()) return;
    }
}

}  // namespace

namespace {

using RotFn = int (*)(const uint8_t *, int, int, int, uint8_t *, int, int, int);

// The blocked kernels against the per-pixel mapping, into destinations of
// the turned size or larger, with padded strides.
void check_rotate(RotFn fn, RotateFn ref, int bpp, int sw, int sh, std::mt19937 &rng, bool at_end) {
    const int ss = sw * bpp + (int)(rng() % 9);
    // The turned image is sh wide and sw high; up to two extra columns and rows remain. Those must
    // keep their initial bytes, which compare checks along with the rest.
    const int dw = sh + (int)(rng() % 3), dh = sw + (int)(rng() % 3);
    const int ds = dw * bpp + (int)(rng() % 9);
    compare(
        plane_bytes(sw, sh, bpp, ss), plane_bytes(dw, dh, bpp, ds), at_end, rng,
        [&](const uint8_t *s, uint8_t *d) {
            // The reference mapping reports no status, so the wrapper supplies the 0 that compare
            // expects.
            ref(s, sw, sh, ss, d, dw, dh, ds);
            return 0;
        },
        [&](const uint8_t *s, uint8_t *d) { return fn(s, sw, sh, ss, d, dw, dh, ds); },
        describe("rotate", bpp, sw, sh, dw, dh));
}

TEST(ImageSimd, RotateMatchesReference) {
    std::mt19937 rng(4303);
    std::vector<std::pair<int, int>> sizes;
    // Each width from 1 to 70 and then each height from 1 to 40 is tried, so that the remainders
    // left over by a blocked loop are met on both axes.
    for (int w = 1; w <= 70; ++w) sizes.push_back({w, 1 + (int)(rng() % 40)});
    for (int h = 1; h <= 40; ++h) sizes.push_back({1 + (int)(rng() % 70), h});
    sizes.push_back({1920, 1080});
    sizes.push_back({333, 517});
    for (size_t i = 0; i < sizes.size(); ++i) {
        const int w = sizes[i].first, h = sizes[i].second;
        const bool big = w * h > 100000;
        check_rotate(rotate90_c1, kRotateRef.rot90_c1, 1, w, h, rng, i % 2 == 0);
        check_rotate(rotate270_c1, kRotateRef.rot270_c1, 1, w, h, rng, i % 2 == 1);
        // Large frames use halved sizes for two bytes per pixel, like the chroma plane of an NV12
        // frame: 1920x1080 becomes 960x540. The four-byte kernels below skip large frames
        // altogether.
        const int cw = big ? w / 2 : w, chh = big ? h / 2 : h;
        check_rotate(rotate90_c2, kRotateRef.rot90_c2, 2, cw, chh, rng, i % 2 == 1);
        check_rotate(rotate270_c2, kRotateRef.rot270_c2, 2, cw, chh, rng, i % 2 == 0);
        if (!big) {
            check_rotate(rotate90_c4, kRotateRef.rot90_c4, 4, w, h, rng, i % 2 == 0);
            check_rotate(rotate270_c4, kRotateRef.rot270_c4, 4, w, h, rng, i % 2 == 1);
        }
        if (HasFatalFailure()) return;
    }
}

}  // namespace

namespace {

TEST(ImageSimd, UndistortMatchesReference) {
    std::mt19937 rng(4505);
    std::vector<std::pair<int, int>> sizes;
    for (int w = 1; w <= 70; ++w) sizes.push_back({w, 1 + (int)(rng() % 20)});
    sizes.push_back({640, 360});
    for (size_t c = 0; c < sizes.size(); ++c) {
        const int w = sizes[c].first, h = sizes[c].second;
        const size_t n = (size_t)w * h;
        const bool at_end = c % 2 == 0;
        // The table holds an x and a y of 16 bits for each pixel, 4 bytes in all. It is guarded
        // like the source, so reading past its last entry faults as well.
        GuardedBuf src(n, at_end), table(n * 4, at_end);
        fill_random(src.data(), n, rng);
        int16_t *t = (int16_t *)table.data();
        for (size_t i = 0; i < n; ++i) {
            // Mostly inside, some just outside, some at the last bytes.
            const unsigned k = rng() % 8;
            // One entry in eight aims at the last row, within three columns of its end, where a
            // wide load could run past the source. The others span -2 to w + 1, so for w = 5 they
            // run from -2 to 6, just over both edges.
            t[2 * i] = (int16_t)(k == 0 ? w - 1 - (int)(rng() % 3) : (int)(rng() % (w + 4)) - 2);
            t[2 * i + 1] = (int16_t)(k == 0 ? h - 1 : (int)(rng() % (h + 4)) - 2);
        }
        std::vector<uint8_t> init(n);
        fill_random(init.data(), n, rng);
        GuardedBuf want(n, at_end);
        memcpy(want.data(), init.data(), n);
        // Runs ahead of the targets on the same table and the same initial bytes, so pixels left
        // unwritten have to agree too.
        kRemapRef(src.data(), want.data(), t, w, h, 0, n);
        for_each_target([&](const char *name) {
            GuardedBuf got(n, at_end);
            memcpy(got.data(), init.data(), n);
            ASSERT_EQ(0, undistort_img(src.data(), got.data(), t, w, h));
            ASSERT_EQ(want.bytes(), got.bytes()) << name << " " << w << "x" << h;
        });
        if (HasFatalFailure()) return;
    }
}

}  // namespace

namespace {

// The row kernels of the quality grading (kora/quality), which the library
// test of that module runs on the dispatched target only: every target
// against the scalar definitions, rows ending at a guard page.
TEST(ImageSimd, QualityKernelsMatchReference) {
    std::mt19937 rng(6101);
    // Lengths on, just below and just above multiples of 16, 32 and 64 exercise full vectors as
    // well as leftovers; 1, 3 and 4 may be shorter than a single vector.
    for (int n : {1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 38, 63, 64, 65, 100, 1000}) {
        // Each input row has n + 2 bytes for n results, because a three-wide window needs one more
        // column on either side. The colour row has three bytes for each pixel.
        GuardedBuf r0(n + 2, n % 2 == 0), r1(n + 2), r2(n + 2, n % 2 == 1), rgb(3 * (size_t)n);
        fill_random(r0.data(), n + 2, rng);
        fill_random(r1.data(), n + 2, rng);
        fill_random(r2.data(), n + 2, rng);
        fill_random(rgb.data(), 3 * (size_t)n, rng);
        int32_t k[9];
        // Signed weights from -1000 to 1000, so sums of both signs occur.
        for (int32_t &v : k) v = (int32_t)(rng() % 2001) - 1000;
        std::vector<uint32_t> want(n);
        std::vector<uint8_t> want_y(n);
        kora_iqa_k::filter_row_ref(r0.data(), r1.data(), r2.data(), k, want.data(), n);
        kora_iqa_k::rgb_to_luma_ref(rgb.data(), want_y.data(), n);
        for_each_target([&](const char *name) {
            // The outputs have exactly the size of the result, 4 bytes for each filter value and 1
            // for each luma value, so a full-vector store over the tail would leave the buffer.
            GuardedBuf out(4 * (size_t)n), y((size_t)n);
            kora_iqa_k::filter_row(r0.data(), r1.data(), r2.data(), k, (uint32_t *)out.data(), n);
            kora_iqa_k::rgb_to_luma(rgb.data(), y.data(), n);
            ASSERT_EQ(0, memcmp(want.data(), out.data(), 4 * (size_t)n))
                << name << " filter n " << n;
            ASSERT_EQ(want_y, y.bytes()) << name << " luma n " << n;
        });
        if (HasFatalFailure()) return;
    }
}

}  // namespace

// ---- which code did the work ------------------------------------------------

namespace kora_simd_count {
// One row for each possible bit of a 64-bit target mask, picked by target_index, and one column
// for each kernel. The table is global state shared with the kernels, so the test below clears it
// before each measurement.
Count g_count[64][kKernels];
}

namespace {

using kora_simd_count::Kernel;

// A kernel and the least fraction of its elements that vector code must have handled. 0.95 leaves
// up to 5 percent to scalar leftovers at the row ends.
struct Share {
    Kernel kernel;
    double min_share;  // of the elements the kernel was asked for
};

// One realistic job per row; under every vector target the listed kernels
// must have been called and their vector code must have produced at least
// the given share of what they were asked for.  The bytes are compared with
// the references by the tests above; this one catches a vector loop that a
// target's lane count never enters.
struct PathJob {
    const char *what;
    std::vector<Share> shares;
    // Builds its own frames and calls the library once or more; the counters it leaves behind are
    // the result.
    std::function<void()> run;
};

KORA_IMAGE frame(std::vector<uint8_t> &buf, int w, int h, int bpp, bool nv12, std::mt19937 &rng) {
    // The factor is 3/2 for NV12 and 2/2 for a plain plane: 6x4 at one byte gives 36 or 24 bytes.
    // The returned image points into buf, so it is valid until buf is next assigned.
    buf.assign((size_t)w * bpp * h * (nv12 ? 3 : 2) / 2, 0);
    fill_random(buf.data(), buf.size(), rng);
    return KORA_IMAGE{buf.data(), (uint32_t)(w * bpp), (uint32_t)w, (uint32_t)h};
}

TEST(ImageSimd, VectorCodeDoesTheBulkOnEveryTarget) {
    // With nothing but a scalar target there is no vector loop to measure.
    if (kSingleTarget && (HWY_TARGETS & (HWY_SCALAR | HWY_EMU128)))
        GTEST_SKIP() << "this build has no vector target";
    std::mt19937 rng(1919);
    std::vector<uint8_t> a, b;
    using namespace kora_simd_count;
    auto resize = [&](int sw, int sh, int dw, int dh, bool nv12, bool nearest) {
        // The sizes and flags are copied because they are parameters of the outer lambda and are
        // gone by the time the job runs. The buffers and the generator are captured by reference
        // and outlive the jobs.
        return [&, sw, sh, dw, dh, nv12, nearest] {
            KORA_IMAGE s = frame(a, sw, sh, nv12 ? 1 : 4, nv12, rng);
            KORA_IMAGE d = frame(b, dw, dh, nv12 ? 1 : 4, nv12, rng);
            int r = nv12 ? (nearest ? img_resize_nn(&s, &d) : img_resize_bl(&s, &d))
                         : (nearest ? img_resize_nn_rgba_kora(&s, &d) : img_resize_bl_rgba(&s, &d));
            ASSERT_EQ(0, r);
        };
    };
    auto warp = [&](int D) {
        return [&, D] {
            KORA_IMAGE s = frame(a, 1920, 1080, 1, true, rng), d = frame(b, D, D, 1, true, rng);
            // The output covers a 300-pixel square around the centre (960, 540), turned by 0.3
            // radians. Its corners are about 212 pixels from the centre, well inside the frame, so
            // border handling does not distort the share. D = 112 shrinks by about 2.7 and D = 640
            // enlarges by about 2.1.
            const float k = 300.f / D, c = k * cosf(0.3f), n = k * sinf(0.3f);
            const float m[6] = {c, -n, 960.f - (c * D / 2 - n * D / 2),
                                n, c,  540.f - (n * D / 2 + c * D / 2)};
            ASSERT_EQ(0, warpaffine_bilinear_yuv420sp(&s, &d, m, KORA_BORDER_CONSTANT, 0x808000));
        };
    };
    // The listed kernels also pin down the path taken. Bilinear 2:1 must go through kResizeHalf,
    // and bilinear 3:1 through the nearest kernels, because an odd whole step samples source
    // pixels exactly at their centres.
    const std::vector<PathJob> jobs = {
        {"bilinear NV12 1280x720 -> 500x300",
         {{kResizeH1, 0.95}, {kResizeH2, 0.95}, {kResizeV, 0.95}},
         resize(1280, 720, 500, 300, true, false)},
        {"bilinear NV12 1920x1080 -> 416x416",
         {{kResizeH1, 0.95}, {kResizeH2, 0.95}, {kResizeV, 0.95}},
         resize(1920, 1080, 416, 416, true, false)},
        {"bilinear NV12 640x360 -> 1920x1080",
         {{kResizeH1, 0.95}, {kResizeH2, 0.95}, {kResizeV, 0.95}},
         resize(640, 360, 1920, 1080, true, false)},
        // Rows narrower than one AVX-512 vector.
        {"bilinear NV12 60x40 -> 24x20",
         {{kResizeH1, 0.9}, {kResizeH2, 0.9}, {kResizeV, 0.9}},
         resize(60, 40, 24, 20, true, false)},
        {"bilinear NV12 1280x720 -> 640x360 (2:1)",
         {{kResizeHalf, 0.95}},
         resize(1280, 720, 640, 360, true, false)},
        {"bilinear NV12 1920x1080 -> 640x360 (3:1)",
         {{kNn1, 0.95}, {kNn2, 0.95}},
         resize(1920, 1080, 640, 360, true, false)},
        {"bilinear RGBA 1280x720 -> 500x300",
         {{kResizeH4, 0.95}, {kResizeV, 0.95}},
         resize(1280, 720, 500, 300, false, false)},
        {"bilinear RGBA 112x112 -> 40x40",
         {{kResizeH4, 0.95}, {kResizeV, 0.95}},
         resize(112, 112, 40, 40, false, false)},
        {"nearest NV12 1280x720 -> 500x300",
         {{kNn1, 0.95}, {kNn2, 0.95}},
         resize(1280, 720, 500, 300, true, true)},
        {"nearest RGBA 1920x1080 -> 416x416",
         {{kNn4, 0.95}},
         resize(1920, 1080, 416, 416, false, true)},
        {"nearest RGBA 1280x720 -> 500x300",
         {{kNn4, 0.95}},
         resize(1280, 720, 500, 300, false, true)},
        {"warp NV12 -> 112x112", {{kWarp1, 0.95}, {kWarp2, 0.95}}, warp(112)},
        {"warp NV12 -> 640x640", {{kWarp1, 0.95}, {kWarp2, 0.95}}, warp(640)},
        {"quarter turn NV12 1920x1080",
         {{kRotate, 0.95}},
         [&] {
             // The destination has width and height swapped, as a quarter turn needs.
             KORA_IMAGE s = frame(a, 1920, 1080, 1, true, rng),
                        d = frame(b, 1080, 1920, 1, true, rng);
             ASSERT_EQ(0, rotate_img(&s, &d, KORA_ROTATE_90));
         }},
        {"undistort 640x384",
         {{kRemap, 0.95}},
         [&] {
             const int W = 640, H = 384;
             std::vector<int16_t> t((size_t)W * H * 2);
             // A row-major camera matrix with focal length 420 and its centre at (320, 192), the
             // middle of the 640x384 frame.
             const double cam[9] = {420, 0, 320, 0, 420, 192, 0, 0, 1}, k[4] = {-0.3, 0.1, 0, 0};
             calc_mapping_table(0, cam, k, t.data(), W, H);
             // Called for its effect on the buffers: each becomes W * H random bytes, and the
             // returned image is not needed.
             frame(a, W, H, 1, false, rng);
             frame(b, W, H, 1, false, rng);
             ASSERT_EQ(0, undistort_img(a.data(), b.data(), t.data(), W, H));
         }},
        {"quality filter 40x40 and luma of a 70x60 crop",
         {{kFilter, 0.95}, {kLuma, 0.95}},
         [&] {
             std::vector<uint8_t> img(40 * 40), rgb(70 * 60 * 3), y(70 * 60);
             fill_random(img.data(), img.size(), rng);
             fill_random(rgb.data(), rgb.size(), rng);
             // The weights add up to zero, 4 * 1 + 4 * 4 - 20, so a flat area gives a sum of zero.
             const int32_t k[9] = {1, 4, 1, 4, -20, 4, 1, 4, 1};
             uint32_t out[38];
             // Rows 1 to 38 are those with a neighbour above and below, and each gives 38 results
             // from 40 columns. out is overwritten each time, since only the counters matter here.
             for (int r = 1; r < 39; ++r)
                 kora_iqa_k::filter_row(&img[(r - 1) * 40], &img[r * 40], &img[(r + 1) * 40], k,
                                        out, 38);
             kora_iqa_k::rgb_to_luma(rgb.data(), y.data(), 70 * 60);
         }},
    };
    // Scalar and emulated targets are left out, as they have no vector share to reach.
    std::vector<int64_t> targets;
    if (kSingleTarget)
        targets.push_back(HWY_TARGETS);
    else
        for (int64_t t : hwy::SupportedAndGeneratedTargets())
            if (t != HWY_SCALAR && t != HWY_EMU128) targets.push_back(t);
    ASSERT_FALSE(targets.empty());
    for (const PathJob &job : jobs) {
        for (int64_t t : targets) {
            if (!kSingleTarget) hwy::SetSupportedTargetsForTest(t);
            const char *name = hwy::TargetName(t);
            // Must come right before the job, so that the counts belong to this pair of job and
            // target alone.
            memset(g_count, 0, sizeof g_count);
            job.run();
            const auto &counts = g_count[target_index((uint64_t)t)];
            for (const Share &s : job.shares) {
                const Count &c = counts[s.kernel];
                // Without this check a kernel that was never called would pass, because 0 is at
                // least 0.95 * 0.
                EXPECT_GT(c.total, 0u)
                    << name << " " << job.what << ": kernel " << s.kernel << " not called";
                // If 1000 elements were asked for and the minimum share is 0.95, at least 950 must
                // have come from the vector loop.
                EXPECT_GE((double)c.vector, s.min_share * (double)c.total)
                    << name << " " << job.what << ": kernel " << s.kernel << " vector " << c.vector
                    << " of " << c.total;
            }
        }
        // Done before the early return below, so that a failure cannot leave dispatch restricted
        // for the tests that follow.
        if (!kSingleTarget) hwy::SetSupportedTargetsForTest(0);
        // HasFailure rather than HasFatalFailure, because the share checks are EXPECTs and do not
        // count as fatal. A failing job is still measured on each target before the test stops.
        if (HasFailure()) return;
    }
}

}  // namespace
