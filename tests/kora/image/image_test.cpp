// Behaviour of the exported image primitives: worked values, frame layouts,
// refusals and their messages.
#include <string.h>

#include <array>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kora/core/kora.h"
#include "kora/image/image_test_util.h"
#include "support/msg_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

KORA_IMAGE image(Bytes &b, uint32_t stride, uint32_t w, uint32_t h) {
    return KORA_IMAGE{b.data(), stride, w, h};
}

Bytes resize_c1(const Bytes &src, int sw, int sh, int dw, int dh) {
    Bytes dst((size_t)dw * dh, 0xEE);
    EXPECT_EQ(0, resize_bilinear_c1(src.data(), sw, sh, sw, dst.data(), dw, dh, dw));
    return dst;
}

// ---- bilinear ---------------------------------------------------------------

TEST(Resize, BilinearWorkedValues) {
    EXPECT_EQ(Bytes{25}, resize_c1({10, 20, 30, 40}, 2, 2, 1, 1));
    EXPECT_EQ(Bytes{191}, resize_c1({0, 255, 255, 255}, 2, 2, 1, 1));
    EXPECT_EQ((Bytes{0, 25, 75, 100, 50, 72, 117, 139, 150, 167, 200, 216, 200, 214, 241, 255}),
              resize_c1({0, 100, 200, 255}, 2, 2, 4, 4));
}

TEST(Resize, BilinearSameSizeAndHalving) {
    std::mt19937 rng(5);
    Bytes src(37 * 23);
    fill_random(src.data(), src.size(), rng);
    EXPECT_EQ(src, resize_c1(src, 37, 23, 37, 23));

    // An exact 2:1 step weighs every tap 1024: the rounded mean of a 2x2 cell.
    Bytes half = resize_c1(src, 36, 22, 18, 11);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 18; ++x) {
            const int sum = src[2 * y * 36 + 2 * x] + src[2 * y * 36 + 2 * x + 1] +
                            src[(2 * y + 1) * 36 + 2 * x] + src[(2 * y + 1) * 36 + 2 * x + 1];
            ASSERT_EQ((sum + 2) >> 2, half[y * 18 + x]) << x << "," << y;
        }
}

TEST(Resize, BilinearChannelsShareWeights) {
    // A two-channel plane resizes as its two one-channel planes would.
    std::mt19937 rng(9);
    const int sw = 13, sh = 7, dw = 29, dh = 4;
    Bytes pairs(sw * sh * 2), a(sw * sh), b(sw * sh);
    fill_random(pairs.data(), pairs.size(), rng);
    for (int i = 0; i < sw * sh; ++i) a[i] = pairs[2 * i], b[i] = pairs[2 * i + 1];
    Bytes out(dw * dh * 2);
    ASSERT_EQ(0, resize_bilinear_c2(pairs.data(), sw, sh, sw * 2, out.data(), dw, dh, dw * 2));
    Bytes ra = resize_c1(a, sw, sh, dw, dh), rb = resize_c1(b, sw, sh, dw, dh);
    for (int i = 0; i < dw * dh; ++i) {
        ASSERT_EQ(ra[i], out[2 * i]);
        ASSERT_EQ(rb[i], out[2 * i + 1]);
    }
    Bytes rgba(sw * sh * 4), out4(dw * dh * 4);
    for (int i = 0; i < sw * sh; ++i) rgba[4 * i + 2] = a[i];
    ASSERT_EQ(0, resize_bilinear_c4(rgba.data(), sw, sh, sw * 4, out4.data(), dw, dh, dw * 4));
    for (int i = 0; i < dw * dh; ++i) ASSERT_EQ(ra[i], out4[4 * i + 2]);
}

TEST(Resize, TinyPlanesReplicateTheEdge) {
    // One sample: every output equals it.  One column or one row: the
    // output is the resize of the other axis alone.
    EXPECT_EQ(Bytes(9, 77), resize_c1({77}, 1, 1, 3, 3));
    Bytes col = resize_c1({0, 100}, 1, 2, 3, 4);
    Bytes line = resize_c1({0, 100}, 2, 1, 4, 3);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(col[y * 3 + x], line[x * 4 + y]);
    EXPECT_EQ(Bytes({0, 25, 75, 100}), Bytes(line.begin(), line.begin() + 4));
    // Empty source, non-empty destination: refused; empty destination: no-op.
    Bytes dst(4, 1);
    EXPECT_EQ(-1, resize_bilinear_c2(dst.data(), 0, 2, 4, dst.data(), 2, 2, 4));
    EXPECT_EQ(0, resize_bilinear_c2(dst.data(), 0, 2, 4, dst.data(), 0, 2, 4));
    EXPECT_EQ(Bytes(4, 1), dst);
}

// ---- nearest ------------------------------------------------------------------

TEST(Resize, NearestSamplings) {
    struct Case {
        int sw, dw;
        Bytes cols;
    } cases[] = {
        {4, 3, {0, 1, 2}}, {4, 8, {0, 0, 1, 1, 2, 2, 3, 3}}, {5, 2, {0, 2}}, {3, 3, {0, 1, 2}}};
    for (const auto &c : cases) {
        Bytes src(c.sw * 2);
        for (int i = 0; i < c.sw * 2; ++i) src[i] = (uint8_t)i;
        Bytes dst(c.dw * 3, 0xEE);
        std::vector<uint32_t> xt(c.dw);
        ASSERT_EQ(0, resize_nn_c1(src.data(), c.sw, 2, c.sw, dst.data(), c.dw, 3, c.dw, xt.data()));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < c.dw; ++x)  // rows 0, 0, 1 of the two
                EXPECT_EQ(c.cols[x] + (y * 2 / 3) * c.sw, dst[y * c.dw + x]) << c.sw << "->" << c.dw;
    }
}

// ---- NV12 and RGBA frames -----------------------------------------------------

TEST(Resize, Nv12OddHeightPlacesChromaAtEvenRow) {
    // 8x6 grey frame with distinct chroma, to 6x5 with stride 8.
    Bytes src(8 * 9, 0);
    for (int i = 0; i < 8 * 6; ++i) src[i] = 100;
    for (int i = 8 * 6; i < 8 * 9; ++i) src[i] = (i % 2) ? 200 : 50;
    for (int mode : {KORA_RESIZE_BL, KORA_RESIZE_NN}) {
        Bytes dst(8 * 9, 0xEE);
        KORA_IMAGE s = image(src, 8, 8, 6), d = image(dst, 8, 6, 5);
        ASSERT_EQ(0, img_resize(&s, &d, mode));
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 8; ++x) {
                const uint8_t v = dst[y * 8 + x];
                if (y < 5 && x < 6) EXPECT_EQ(100, v);
                else if (y >= 6 && y < 8 && x < 6) EXPECT_EQ(x % 2 ? 200 : 50, v) << x << "," << y;
                else EXPECT_EQ(0xEE, v) << "mode " << mode << " " << x << "," << y;
            }
    }
}

TEST(Resize, SameSizeCopiesRowsOnly) {
    std::mt19937 rng(3);
    Bytes src(6 * 6);
    fill_random(src.data(), src.size(), rng);
    for (auto fn : {img_resize_bl, img_resize_nn}) {
        Bytes dst(9 * 6, 0xEE);
        KORA_IMAGE s = image(src, 6, 5, 4), d = image(dst, 9, 5, 4);
        ASSERT_EQ(0, fn(&s, &d));
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 9; ++x)
                EXPECT_EQ(x < 5 ? src[y * 6 + x] : 0xEE, dst[y * 9 + x]) << x << "," << y;
    }
    Bytes rgba(3 * 2 * 4), out(4 * 2 * 4, 0xEE);
    fill_random(rgba.data(), rgba.size(), rng);
    KORA_IMAGE s = image(rgba, 12, 3, 2), d = image(out, 16, 3, 2);
    for (auto fn : {img_resize_bl_rgba, img_resize_nn_rgba_kora}) {
        ASSERT_EQ(0, fn(&s, &d));
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 16; ++x)
                EXPECT_EQ(x < 12 ? rgba[y * 12 + x] : 0xEE, out[y * 16 + x]);
    }
}

TEST(Resize, Nv12WidthOneWritesNoChroma) {
    Bytes src(4 * 6, 60), dst(1 * 5, 0xEE);
    KORA_IMAGE s = image(src, 4, 4, 4), d = image(dst, 1, 1, 4);
    ASSERT_EQ(0, img_resize_bl(&s, &d));
    EXPECT_EQ(Bytes({60, 60, 60, 60, 0xEE}), dst);
}

TEST(Resize, RgbaFramesMatchThePlaneKernels) {
    std::mt19937 rng(11);
    Bytes src(7 * 5 * 4);
    fill_random(src.data(), src.size(), rng);
    Bytes a(3 * 9 * 4), b(3 * 9 * 4);
    KORA_IMAGE s = image(src, 28, 7, 5), d = image(a, 12, 3, 9);
    ASSERT_EQ(0, img_resize_bl_rgba(&s, &d));
    ASSERT_EQ(0, resize_bilinear_c4(src.data(), 7, 5, 28, b.data(), 3, 9, 12));
    EXPECT_EQ(a, b);
    ASSERT_EQ(0, img_resize_nn_rgba_kora(&s, &d));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 3; ++x)
            ASSERT_EQ(0, memcmp(&a[y * 12 + x * 4], &src[(y * 5 / 9) * 28 + (x * 7 / 3) * 4], 4));
}

TEST(Resize, RefusalsAndMessages) {
    Bytes buf(64, 0xEE);
    const Bytes before = buf;
    KORA_IMAGE ok = image(buf, 4, 4, 4), zero = image(buf, 4, 0, 4);
    struct Case {
        int (*fn)(const KORA_IMAGE *, KORA_IMAGE *);
        const char *name;
    } fns[] = {{img_resize_bl_yuv420sp, "img_resize_bl_yuv420sp"},
               {img_resize_nn_yuv420sp, "img_resize_nn_yuv420sp"},
               {img_resize_bl_rgba, "img_resize_bl_rgba"},
               {img_resize_nn_rgba_kora, "img_resize_nn_rgba_kora"}};
    for (const auto &f : fns) {
        MsgCapture cap;
        EXPECT_EQ(-1, f.fn(nullptr, &ok));
        EXPECT_EQ(-1, f.fn(&ok, nullptr));
        EXPECT_EQ(-1, f.fn(&ok, &zero));
        EXPECT_EQ(-1, f.fn(&zero, &ok));
        EXPECT_EQ(2, cap.count("There have null pointer for inputs", 3, f.name)) << f.name;
        EXPECT_EQ(2, cap.count("Invalid size setting", 3, f.name)) << f.name;
        EXPECT_EQ("31", cap.messages().at(0).colour);
    }
    MsgCapture cap;
    EXPECT_EQ(-1, img_resize(&ok, &ok, 2));
    EXPECT_EQ(-1, img_resize(&ok, &ok, -1));
    EXPECT_TRUE(cap.messages().empty());
    EXPECT_EQ(before, buf);

    // A 1-wide NV12 source has no chroma to resize into a 4x4 frame.
    Bytes out(4 * 6, 0xEE);
    KORA_IMAGE thin = image(buf, 4, 1, 4), d = image(out, 4, 4, 4);
    EXPECT_EQ(-1, img_resize_bl(&thin, &d));
    EXPECT_EQ(-1, img_resize_nn(&thin, &d));
    EXPECT_EQ(Bytes(4 * 6, 0xEE), out);
    EXPECT_EQ(2, cap.count("Invalid size setting", 3));
}

}  // namespace

// ---- affine warp ----------------------------------------------------------------

namespace {

Bytes warp_c1(const Bytes &src, int sw, int sh, int dw, int dh, std::array<float, 6> m, int type,
              uint8_t border, uint8_t init = 0xEE) {
    Bytes dst((size_t)dw * dh, init);
    EXPECT_EQ(0, warpaffine_bilinear_c1(src.data(), sw, sh, sw, dst.data(), dw, dh, dw, m.data(),
                                        type, border, nullptr));
    return dst;
}

TEST(Warp, IdentityInBothModes) {
    std::mt19937 rng(21);
    Bytes src(19 * 11);
    fill_random(src.data(), src.size(), rng);
    const std::array<float, 6> id = {1, 0, 0, 0, 1, 0};
    EXPECT_EQ(src, warp_c1(src, 19, 11, 19, 11, id, KORA_BORDER_CONSTANT, 7));
    // Transparent: the last column and row fail the inside test.
    Bytes t = warp_c1(src, 19, 11, 19, 11, id, KORA_BORDER_TRANSPARENT, 7);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 19; ++x)
            ASSERT_EQ(x == 18 || y == 10 ? 0xEE : src[y * 19 + x], t[y * 19 + x]) << x << "," << y;
}

TEST(Warp, HalfPixelShiftsAverageNeighbours) {
    std::mt19937 rng(22);
    Bytes src(20 * 3);
    fill_random(src.data(), src.size(), rng);
    const uint8_t border = 90;
    Bytes d = warp_c1(src, 20, 3, 20, 3, {1, 0, 0.5f, 0, 1, 0}, KORA_BORDER_CONSTANT, border);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 19; ++x)
            ASSERT_EQ((src[y * 20 + x] + src[y * 20 + x + 1]) / 2, d[y * 20 + x]) << x << "," << y;
        EXPECT_EQ((src[y * 20 + 19] + border) / 2, d[y * 20 + 19]);  // right tap is the border
    }
    // Source column -1: the left taps read the border value.
    d = warp_c1(src, 20, 3, 20, 3, {1, 0, -0.5f, 0, 1, 0}, KORA_BORDER_CONSTANT, border);
    for (int y = 0; y < 3; ++y) EXPECT_EQ((border + src[y * 20]) / 2, d[y * 20]);
}

TEST(Warp, OneColumnSourceInterpolatesAgainstTheBorder) {
    const Bytes src = {10, 50, 90, 130};
    Bytes d = warp_c1(src, 1, 4, 3, 4, {1, 0, 0.5f, 0, 1, 0}, KORA_BORDER_CONSTANT, 200);
    for (int y = 0; y < 4; ++y) {
        EXPECT_EQ((src[y] + 200) / 2, d[y * 3]);
        EXPECT_EQ(200, d[y * 3 + 1]);
        EXPECT_EQ(200, d[y * 3 + 2]);
    }
    EXPECT_EQ(Bytes(12, 0xEE),
              warp_c1(src, 1, 4, 3, 4, {1, 0, 0, 0, 1, 0}, KORA_BORDER_TRANSPARENT, 200));
}

TEST(Warp, Nv12OutsideSourceTakesBorderBytes) {
    // 16x8 NV12 source; the matrix maps the 12x6 destination far outside.
    Bytes src(16 * 12, 100), dst(12 * 9, 0xEE);
    KORA_IMAGE s = image(src, 16, 16, 8), d = image(dst, 12, 12, 6);
    const float far[6] = {1, 0, 500, 0, 1, -300};
    ASSERT_EQ(0, warpaffine_bilinear_yuv420sp(&s, &d, far, KORA_BORDER_TRANSPARENT, 0x808000));
    EXPECT_EQ(Bytes(12 * 9, 0xEE), dst);
    ASSERT_EQ(0, warpaffine_bilinear_yuv420sp(&s, &d, far, KORA_BORDER_CONSTANT, 0x403010));
    for (int i = 0; i < 12 * 6; ++i) ASSERT_EQ(0x10, dst[i]);
    for (int i = 12 * 6; i < 12 * 9; ++i) ASSERT_EQ(i % 2 ? 0x40 : 0x30, dst[i]) << i;
}

TEST(Warp, Nv12ChromaUsesTheHalvedTranslation) {
    // A 2:1 downscale with a shift of 4 luma pixels is, on chroma, the same
    // scale with a shift of 2 chroma pairs.
    std::mt19937 rng(23);
    Bytes src(32 * 24);
    fill_random(src.data(), src.size(), rng);
    Bytes dst(6 * 9);
    KORA_IMAGE s = image(src, 32, 32, 16), d = image(dst, 6, 6, 6);
    const float m[6] = {2, 0, 4, 0, 2, 4};
    ASSERT_EQ(0, warpaffine_bilinear_yuv420sp(&s, &d, m, KORA_BORDER_CONSTANT, 0x808000));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(src[32 * 16 + (2 * y + 2) * 32 + (2 * x + 2) * 2 + c],
                          dst[6 * 6 + y * 6 + 2 * x + c]);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) ASSERT_EQ(src[(2 * y + 4) * 32 + 2 * x + 4], dst[y * 6 + x]);
}

}  // namespace
