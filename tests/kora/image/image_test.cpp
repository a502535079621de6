// Behaviour of the exported image primitives: worked values, frame layouts,
// refusals and their messages.
#include <string.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kora/core/kora.h"
#include "kora/image/image_test_util.h"
#include "support/msg_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The returned struct points into the vector and owns nothing, so the vector must outlive it and
// must not be reallocated while it is in use. The stride counts bytes: a 3-wide RGBA row passes
// 12. The crop_image tests pass 0, since that function is tested on packed frames.
KORA_IMAGE image(Bytes &b, uint32_t stride, uint32_t w, uint32_t h) {
    return KORA_IMAGE{b.data(), stride, w, h};
}

// Both planes are packed, each stride equal to its width. The 0xEE prefill makes a sample the
// kernel skipped show up as a wrong value in the caller's comparison.
Bytes resize_c1(const Bytes &src, int sw, int sh, int dw, int dh) {
    Bytes dst((size_t)dw * dh, 0xEE);
    EXPECT_EQ(0, resize_bilinear_c1(src.data(), sw, sh, sw, dst.data(), dw, dh, dw));
    return dst;
}

// ---- bilinear ---------------------------------------------------------------

TEST(Resize, BilinearWorkedValues) {
    // All four taps weigh the same here: (10 + 20 + 30 + 40) / 4 = 25.
    EXPECT_EQ(Bytes{25}, resize_c1({10, 20, 30, 40}, 2, 2, 1, 1));
    // 765 / 4 = 191.25, which rounds to 191.
    EXPECT_EQ(Bytes{191}, resize_c1({0, 255, 255, 255}, 2, 2, 1, 1));
    // Pixel centres are aligned, so output x samples source (x + 0.5) / 2 - 0.5: -0.25, 0.25, 0.75
    // and 1.25, with the ends clamped to the edge samples. The first row is therefore 0, 25, 75,
    // 100. Second row, second value: 0.75 * 25 + 0.25 * 213.75 = 72.19, stored as 72.
    EXPECT_EQ((Bytes{0, 25, 75, 100, 50, 72, 117, 139, 150, 167, 200, 216, 200, 214, 241, 255}),
              resize_c1({0, 100, 200, 255}, 2, 2, 4, 4));
}

TEST(Resize, BilinearSameSizeAndHalving) {
    // A fixed seed makes the generator deliver the same sequence on each run, so a failing
    // coordinate can be reproduced.
    std::mt19937 rng(5);
    Bytes src(37 * 23);
    fill_random(src.data(), src.size(), rng);
    EXPECT_EQ(src, resize_c1(src, 37, 23, 37, 23));

    // An exact 2:1 step weighs every tap 1024: the rounded mean of a 2x2 cell.
    Bytes half = resize_c1(src, 36, 22, 18, 11);
    // The source was passed as 36x22 with stride 36, so only the first 792 of its 851 bytes are
    // used, and the indices below step by 36 rather than by the 37 of the first half of the test.
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 18; ++x) {
            const int sum = src[2 * y * 36 + 2 * x] + src[2 * y * 36 + 2 * x + 1] +
                            src[(2 * y + 1) * 36 + 2 * x] + src[(2 * y + 1) * 36 + 2 * x + 1];
            // Adding 2 before the shift rounds halves up: a cell sum of 6 has mean 1.5 and must
            // give 2.
            ASSERT_EQ((sum + 2) >> 2, half[y * 18 + x]) << x << "," << y;
        }
}

TEST(Resize, BilinearChannelsShareWeights) {
    // A two-channel plane resizes as its two one-channel planes would.
    std::mt19937 rng(9);
    // The width grows while the height shrinks, so one call exercises enlarging and reducing
    // weights together.
    const int sw = 13, sh = 7, dw = 29, dh = 4;
    Bytes pairs(sw * sh * 2), a(sw * sh), b(sw * sh);
    fill_random(pairs.data(), pairs.size(), rng);
    // Splits the interleaved pairs into two packed planes. Resizing those separately gives the
    // reference for each channel of the two-channel result.
    for (int i = 0; i < sw * sh; ++i) a[i] = pairs[2 * i], b[i] = pairs[2 * i + 1];
    Bytes out(dw * dh * 2);
    ASSERT_EQ(0, resize_bilinear_c2(pairs.data(), sw, sh, sw * 2, out.data(), dw, dh, dw * 2));
    Bytes ra = resize_c1(a, sw, sh, dw, dh), rb = resize_c1(b, sw, sh, dw, dh);
    for (int i = 0; i < dw * dh; ++i) {
        ASSERT_EQ(ra[i], out[2 * i]);
        ASSERT_EQ(rb[i], out[2 * i + 1]);
    }
    // The vector starts zeroed and only byte 2 of each pixel is filled, with plane a. That channel
    // must come out equal to the one-channel resize of the same samples, so the four-channel
    // kernel has to use the same weights too.
    Bytes rgba(sw * sh * 4), out4(dw * dh * 4);
    for (int i = 0; i < sw * sh; ++i) rgba[4 * i + 2] = a[i];
    ASSERT_EQ(0, resize_bilinear_c4(rgba.data(), sw, sh, sw * 4, out4.data(), dw, dh, dw * 4));
    for (int i = 0; i < dw * dh; ++i) ASSERT_EQ(ra[i], out4[4 * i + 2]);
}

TEST(Resize, TinyPlanesReplicateTheEdge) {
    // One sample: every output equals it.  One column or one row: the
    // output is the resize of the other axis alone.
    EXPECT_EQ(Bytes(9, 77), resize_c1({77}, 1, 1, 3, 3));
    // The same two samples are laid out once as a column and once as a row, with the output sizes
    // swapped as well. The results must be transposes of each other, which ties the vertical
    // weights to the horizontal ones.
    Bytes col = resize_c1({0, 100}, 1, 2, 3, 4);
    Bytes line = resize_c1({0, 100}, 2, 1, 4, 3);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(col[y * 3 + x], line[x * 4 + y]);
    EXPECT_EQ(Bytes({0, 25, 75, 100}), Bytes(line.begin(), line.begin() + 4));
    // Empty source, non-empty destination: refused; empty destination: no-op.
    Bytes dst(4, 1);
    // The source is 0 wide while the destination still wants 2x2 pairs, so there is nothing to
    // sample from.
    EXPECT_EQ(-1, resize_bilinear_c2(dst.data(), 0, 2, 4, dst.data(), 2, 2, 4));
    // The source is just as empty here, yet the call succeeds: an empty destination decides the
    // result before the source size matters.
    EXPECT_EQ(0, resize_bilinear_c2(dst.data(), 0, 2, 4, dst.data(), 0, 2, 4));
    EXPECT_EQ(Bytes(4, 1), dst);
}

// ---- nearest ------------------------------------------------------------------

TEST(Resize, NearestSamplings) {
    // cols lists the source column expected for each destination column, x * sw / dw rounded down.
    // For 5 to 2 that is 0 and 5 / 2 = 2.
    struct Case {
        int sw, dw;
        Bytes cols;
    } cases[] = {
        {4, 3, {0, 1, 2}}, {4, 8, {0, 0, 1, 1, 2, 2, 3, 3}}, {5, 2, {0, 2}}, {3, 3, {0, 1, 2}}};
    for (const auto &c : cases) {
        Bytes src(c.sw * 2);
        // Each byte holds its own index, so source row r, column c reads r * sw + c and the
        // expected value below can be computed directly.
        for (int i = 0; i < c.sw * 2; ++i) src[i] = (uint8_t)i;
        Bytes dst(c.dw * 3, 0xEE);
        // The nearest kernel takes its working table from the caller, one 32-bit entry for each
        // destination column.
        std::vector<uint32_t> xt(c.dw);
        ASSERT_EQ(0, resize_nn_c1(src.data(), c.sw, 2, c.sw, dst.data(), c.dw, 3, c.dw, xt.data()));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < c.dw; ++x)  // rows 0, 0, 1 of the two
                EXPECT_EQ(c.cols[x] + (y * 2 / 3) * c.sw, dst[y * c.dw + x])
                    << c.sw << "->" << c.dw;
    }
}

// ---- NV12 and RGBA frames -----------------------------------------------------

TEST(Resize, Nv12OddHeightPlacesChromaAtEvenRow) {
    // 8x6 grey frame with distinct chroma, to 6x5 with stride 8.
    Bytes src(8 * 9, 0);
    for (int i = 0; i < 8 * 6; ++i) src[i] = 100;
    // Byte 48 is even, so each chroma pair reads 50 then 200. A chroma copy that starts one byte
    // off swaps the two and is caught.
    for (int i = 8 * 6; i < 8 * 9; ++i) src[i] = (i % 2) ? 200 : 50;
    for (int mode : {KORA_RESIZE_BL, KORA_RESIZE_NN}) {
        Bytes dst(8 * 9, 0xEE);
        // With stride 8 and height 5 the destination has luma in rows 0 to 4, a gap in row 5
        // because chroma begins at the next even row, and 5 / 2 = 2 chroma rows at 6 and 7. Row 8
        // and columns 6 and 7 must keep the fill.
        KORA_IMAGE s = image(src, 8, 8, 6), d = image(dst, 8, 6, 5);
        ASSERT_EQ(0, img_resize(&s, &d, mode));
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 8; ++x) {
                const uint8_t v = dst[y * 8 + x];
                if (y < 5 && x < 6)
                    EXPECT_EQ(100, v);
                else if (y >= 6 && y < 8 && x < 6)
                    EXPECT_EQ(x % 2 ? 200 : 50, v) << x << "," << y;
                else
                    EXPECT_EQ(0xEE, v) << "mode " << mode << " " << x << "," << y;
            }
    }
}

// Equal sizes take no interpolation but the strides differ, so the copy has to go row by row. The
// bytes beyond the width are the destination's own and must survive.
TEST(Resize, SameSizeCopiesRowsOnly) {
    std::mt19937 rng(3);
    Bytes src(6 * 6);
    fill_random(src.data(), src.size(), rng);
    for (auto fn : {img_resize_bl, img_resize_nn}) {
        Bytes dst(9 * 6, 0xEE);
        // A 5x4 NV12 frame is 4 luma rows plus 2 chroma rows. All 5 bytes of a chroma row are
        // copied, although only two whole pairs fit in an odd width.
        KORA_IMAGE s = image(src, 6, 5, 4), d = image(dst, 9, 5, 4);
        ASSERT_EQ(0, fn(&s, &d));
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 9; ++x)
                EXPECT_EQ(x < 5 ? src[y * 6 + x] : 0xEE, dst[y * 9 + x]) << x << "," << y;
    }
    Bytes rgba(3 * 2 * 4), out(4 * 2 * 4, 0xEE);
    fill_random(rgba.data(), rgba.size(), rng);
    // Three RGBA pixels fill 12 bytes of each row; the destination stride of 16 leaves 4 padding
    // bytes that must stay 0xEE.
    KORA_IMAGE s = image(rgba, 12, 3, 2), d = image(out, 16, 3, 2);
    for (auto fn : {img_resize_bl_rgba, img_resize_nn_rgba_kora}) {
        ASSERT_EQ(0, fn(&s, &d));
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 16; ++x)
                EXPECT_EQ(x < 12 ? rgba[y * 12 + x] : 0xEE, out[y * 16 + x]);
    }
}

// The chroma plane of a 1-wide frame has 1 / 2 = 0 pairs, so its resize is the empty-destination
// no-op and the call still succeeds. The fifth destination byte is a sentinel just behind the four
// luma bytes, where chroma would begin.
TEST(Resize, Nv12WidthOneWritesNoChroma) {
    Bytes src(4 * 6, 60), dst(1 * 5, 0xEE);
    KORA_IMAGE s = image(src, 4, 4, 4), d = image(dst, 1, 1, 4);
    ASSERT_EQ(0, img_resize_bl(&s, &d));
    EXPECT_EQ(Bytes({60, 60, 60, 60, 0xEE}), dst);
}

// The frame-level bilinear call must equal the four-channel kernel given the same sizes and
// strides, so any rule added to one has to hold for the other.
TEST(Resize, RgbaFramesMatchThePlaneKernels) {
    std::mt19937 rng(11);
    Bytes src(7 * 5 * 4);
    fill_random(src.data(), src.size(), rng);
    Bytes a(3 * 9 * 4), b(3 * 9 * 4);
    KORA_IMAGE s = image(src, 28, 7, 5), d = image(a, 12, 3, 9);
    ASSERT_EQ(0, img_resize_bl_rgba(&s, &d));
    ASSERT_EQ(0, resize_bilinear_c4(src.data(), 7, 5, 28, b.data(), 3, 9, 12));
    EXPECT_EQ(a, b);
    // Nearest sampling is checked against the index formula instead of a kernel. Destination (2,
    // 8) reads source column 2 * 7 / 3 = 4 and row 8 * 5 / 9 = 4, and the whole 4-byte pixel moves
    // together.
    ASSERT_EQ(0, img_resize_nn_rgba_kora(&s, &d));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 3; ++x)
            ASSERT_EQ(0, memcmp(&a[y * 12 + x * 4], &src[(y * 5 / 9) * 28 + (x * 7 / 3) * 4], 4));
}

TEST(Resize, RefusalsAndMessages) {
    Bytes buf(64, 0xEE);
    const Bytes before = buf;
    // Both descriptors share one buffer, so the single comparison with the saved copy further down
    // covers the refused calls made on either of them.
    KORA_IMAGE ok = image(buf, 4, 4, 4), zero = image(buf, 4, 0, 4);
    struct Case {
        int (*fn)(const KORA_IMAGE *, KORA_IMAGE *);
        const char *name;
    } fns[] = {{img_resize_bl_yuv420sp, "img_resize_bl_yuv420sp"},
               {img_resize_nn_yuv420sp, "img_resize_nn_yuv420sp"},
               {img_resize_bl_rgba, "img_resize_bl_rgba"},
               {img_resize_nn_rgba_kora, "img_resize_nn_rgba_kora"}};
    for (const auto &f : fns) {
        // A fresh capture for each function keeps the counts exact: two null arguments and two
        // zero widths, each reported under that function's own name. The null cases come first, so
        // message 0 is a null-pointer report.
        MsgCapture cap;
        EXPECT_EQ(-1, f.fn(nullptr, &ok));
        EXPECT_EQ(-1, f.fn(&ok, nullptr));
        EXPECT_EQ(-1, f.fn(&ok, &zero));
        EXPECT_EQ(-1, f.fn(&zero, &ok));
        EXPECT_EQ(2, cap.count("There have null pointer for inputs", 3, f.name)) << f.name;
        EXPECT_EQ(2, cap.count("Invalid size setting", 3, f.name)) << f.name;
        EXPECT_EQ("31", cap.messages().at(0).colour);
    }
    // An unknown mode is refused silently, unlike the refusals above. Callers that rely on the log
    // for diagnosis see only the -1.
    MsgCapture cap;
    EXPECT_EQ(-1, img_resize(&ok, &ok, 2));
    EXPECT_EQ(-1, img_resize(&ok, &ok, -1));
    EXPECT_TRUE(cap.messages().empty());
    EXPECT_EQ(before, buf);

    // A 1-wide NV12 source has no chroma to resize into a 4x4 frame.
    Bytes out(4 * 6, 0xEE);
    // The luma plane alone could be resized, but 1 / 2 = 0 source pairs cannot fill the 2x2 pairs
    // of the destination. The refusal must come before luma is written, which the untouched output
    // confirms.
    KORA_IMAGE thin = image(buf, 4, 1, 4), d = image(out, 4, 4, 4);
    EXPECT_EQ(-1, img_resize_bl(&thin, &d));
    EXPECT_EQ(-1, img_resize_nn(&thin, &d));
    EXPECT_EQ(Bytes(4 * 6, 0xEE), out);
    EXPECT_EQ(2, cap.count("Invalid size setting", 3));
}

}  // namespace

// ---- affine warp ----------------------------------------------------------------

namespace {

// The six matrix values are two rows of three and map a destination pixel to its source position:
// sx = m0 * x + m1 * y + m2, and likewise for sy. A positive shift therefore moves the picture
// left. The init fill reveals which pixels a transparent warp left alone.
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
    // In the last column and row one neighbour tap lies outside the source, but its weight is
    // zero, so the border value 7 must not leak into the result.
    EXPECT_EQ(src, warp_c1(src, 19, 11, 19, 11, id, KORA_BORDER_CONSTANT, 7));
    // Transparent: the last column and row fail the inside test.
    Bytes t = warp_c1(src, 19, 11, 19, 11, id, KORA_BORDER_TRANSPARENT, 7);
    // Transparent mode needs the whole 2x2 neighbourhood inside the source, whatever the weights.
    // Column 18 would need column 19 and row 10 would need row 11, so those pixels keep the
    // initial 0xEE.
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 19; ++x)
            ASSERT_EQ(x == 18 || y == 10 ? 0xEE : src[y * 19 + x], t[y * 19 + x]) << x << "," << y;
}

TEST(Warp, HalfPixelShiftsAverageNeighbours) {
    std::mt19937 rng(22);
    Bytes src(20 * 3);
    fill_random(src.data(), src.size(), rng);
    const uint8_t border = 90;
    // Only x is shifted, so each output blends two horizontal neighbours equally. The integer
    // division in the checks cuts the half off: 10 and 13 give 11, where rounding would give 12.
    Bytes d = warp_c1(src, 20, 3, 20, 3, {1, 0, 0.5f, 0, 1, 0}, KORA_BORDER_CONSTANT, border);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 19; ++x)
            ASSERT_EQ((src[y * 20 + x] + src[y * 20 + x + 1]) / 2, d[y * 20 + x]) << x << "," << y;
        EXPECT_EQ((src[y * 20 + 19] + border) / 2, d[y * 20 + 19]);  // right tap is the border
    }
    // Source column -1: the left taps read the border value.
    d = warp_c1(src, 20, 3, 20, 3, {1, 0, -0.5f, 0, 1, 0}, KORA_BORDER_CONSTANT, border);
    // Destination column 0 maps to -0.5, halfway between the border at column -1 and the first
    // real sample.
    for (int y = 0; y < 3; ++y) EXPECT_EQ((border + src[y * 20]) / 2, d[y * 20]);
}

TEST(Warp, OneColumnSourceInterpolatesAgainstTheBorder) {
    const Bytes src = {10, 50, 90, 130};
    // Destination column 0 maps to 0.5, between the only source column and the border: 10 and 200
    // give 105. Columns 1 and 2 map to 1.5 and 2.5, where both taps are border.
    Bytes d = warp_c1(src, 1, 4, 3, 4, {1, 0, 0.5f, 0, 1, 0}, KORA_BORDER_CONSTANT, 200);
    for (int y = 0; y < 4; ++y) {
        EXPECT_EQ((src[y] + 200) / 2, d[y * 3]);
        EXPECT_EQ(200, d[y * 3 + 1]);
        EXPECT_EQ(200, d[y * 3 + 2]);
    }
    // With a single source column no pixel has a right neighbour inside, so even the identity
    // matrix writes nothing in transparent mode.
    EXPECT_EQ(Bytes(12, 0xEE),
              warp_c1(src, 1, 4, 3, 4, {1, 0, 0, 0, 1, 0}, KORA_BORDER_TRANSPARENT, 200));
}

TEST(Warp, Nv12OutsideSourceTakesBorderBytes) {
    // 16x8 NV12 source; the matrix maps the 12x6 destination far outside.
    Bytes src(16 * 12, 100), dst(12 * 9, 0xEE);
    KORA_IMAGE s = image(src, 16, 16, 8), d = image(dst, 12, 12, 6);
    // Source x starts at 500 in a 16-wide frame and y never rises above -295. Halved for chroma,
    // the shifts are still far beyond the 8x4 pairs, so both planes miss the source completely.
    const float far[6] = {1, 0, 500, 0, 1, -300};
    ASSERT_EQ(0, warpaffine_bilinear_yuv420sp(&s, &d, far, KORA_BORDER_TRANSPARENT, 0x808000));
    EXPECT_EQ(Bytes(12 * 9, 0xEE), dst);
    // The packed border is split by byte: the low byte 0x10 fills luma, 0x30 the first byte of
    // each chroma pair and 0x40 the second. Chroma starts at byte 72, an even index, hence the
    // parity test below.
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
    // The positions are whole numbers, so each output equals one source sample and any wrong
    // offset shows at once. Chroma pair (1, 0) must come from pair 2 * 1 + 2 = 4; keeping the luma
    // shift of 4 would read pair 6.
    const float m[6] = {2, 0, 4, 0, 2, 4};
    ASSERT_EQ(0, warpaffine_bilinear_yuv420sp(&s, &d, m, KORA_BORDER_CONSTANT, 0x808000));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(src[32 * 16 + (2 * y + 2) * 32 + (2 * x + 2) * 2 + c],
                          dst[6 * 6 + y * 6 + 2 * x + c]);
    // Luma uses the matrix as given: destination (5, 5) reads source (14, 14), still inside the
    // 32x16 plane.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) ASSERT_EQ(src[(2 * y + 4) * 32 + 2 * x + 4], dst[y * 6 + x]);
}

}  // namespace

// ---- crop, copy, padding ----------------------------------------------------------

namespace {

// NV12 frame whose luma byte is its row * 16 + column and whose chroma
// pairs are (200 + chroma row, column), at the chroma offset `coff`.
Bytes pattern(uint32_t pitch, uint32_t h, size_t coff, size_t total) {
    // total must cover coff plus h / 2 chroma rows of pitch bytes; whatever the two loops leave
    // out stays 0xEE. Luma values are distinct as long as pitch and h do not exceed 16, because y
    // * 16 + x then stays below 256.
    Bytes b(total, 0xEE);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < pitch; ++x) b[y * pitch + x] = (uint8_t)(y * 16 + x);
    for (uint32_t y = 0; y < h / 2; ++y)
        for (uint32_t x = 0; x < pitch; ++x)
            b[coff + y * pitch + x] = (uint8_t)(x % 2 ? x : 200 + y);
    return b;
}

TEST(Crop, CropImageOddDestinationLayout) {
    // Source 10x8 packed (pitch 10, chroma at 80); crop 5x3 at (2, 2).
    Bytes src = pattern(10, 8, 80, 120);
    // An odd 5x3 destination is laid out as if it were 6x4: 24 luma bytes plus two chroma rows of
    // 6 make 36.
    Bytes dst(36, 0xEE);
    KORA_IMAGE s = image(src, 0, 10, 8), d = image(dst, 0, 5, 3);
    // The box supplies the origin, 0.2 * 10 = 2 and 0.25 * 8 = 2. The copied size is the
    // destination's 5x3, although the box itself spans 7 columns. Added luma cells become 0 and
    // added chroma cells 128.
    const KORA_BOX box = {0.2f, 0.25f, 0.9f, 0.9f};
    crop_image(&s, &d, &box);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(y < 3 && x < 5 ? (y + 2) * 16 + x + 2 : 0, dst[y * 6 + x]) << x << "," << y;
    // Chroma at 24: one row copied from chroma row 1 at byte 2; row 2 stays 128.
    for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(x < 5 ? src[80 + 10 + 2 + x] : 128, dst[24 + x]) << x;
        EXPECT_EQ(128, dst[30 + x]);
    }
}

TEST(Crop, CropImageRefusals) {
    Bytes src(96, 1), dst(36, 0xEE);
    // nodata has a valid size and no pixels, so its null pointer has to be noticed separately from
    // the geometry.
    KORA_IMAGE s = image(src, 0, 8, 8), d = image(dst, 0, 5, 3), nodata = {nullptr, 0, 5, 3};
    const KORA_BOX beyond = {0.5f, 0, 1, 1}, negative = {-0.5f, 0, 1, 1};
    MsgCapture cap;
    crop_image(&s, &d, &beyond);  // 4 + 5 > 8
    crop_image(&s, &nodata, &negative);
    KORA_IMAGE big = image(src, 0, 40000, 8);  // origin 32000 + 5 fits, 16-bit origin wraps
    // The origin is 0.9 * 40000 = 36000, above the signed 16-bit maximum of 32767, so it turns
    // negative. The buffer holds only 96 bytes, so the refusal has to happen before any pixel is
    // read.
    const KORA_BOX wrap = {0.9f, 0, 1, 1};
    crop_image(&big, &d, &wrap);
    // crop_image returns no status in these calls, so the message count and the untouched
    // destination are the evidence of refusal.
    EXPECT_EQ(3, cap.count("Invalid args", 3, "crop_image"));
    EXPECT_EQ(Bytes(36, 0xEE), dst);
    // The same geometry at the origin copies the whole packed frame, odd
    // sizes' chroma included.
    Bytes a = pattern(6, 4, 24, 36), b(36, 0);
    // Both 5x3 frames occupy 6x4 + 12 = 36 bytes. Here the padding column and row arrive with
    // their source values, where a true crop fills them with 0 and 128.
    KORA_IMAGE sa = image(a, 0, 5, 3), sb = image(b, 0, 5, 3);
    const KORA_BOX origin = {0, 0, 1, 1};
    crop_image(&sa, &sb, &origin);
    EXPECT_EQ(a, b);
}

TEST(Crop, CropAndResizeOffsets) {
    // 640x4 frame, box from 0.2516: luma crop at byte 161, chroma at 160.
    const uint32_t w = 640, h = 4;
    Bytes src(w * 6);
    // Neighbouring bytes differ by 7, so a crop that is one byte off fails. The row term matters
    // as well: 640 * 7 is 128 modulo 256, so without it rows two apart would be identical.
    for (size_t i = 0; i < src.size(); ++i) src[i] = (uint8_t)(i * 7 + i / w);
    Bytes dst(4 * 6, 0xEE);
    KORA_IMAGE s = image(src, w, w, h), d = image(dst, 4, 4, 4);
    // 0.2516 * 640 = 161.02 gives luma column 161. Chroma must begin on a whole pair, so its byte
    // offset is rounded down to the even 160; starting at 161 would swap the two chroma channels.
    const KORA_BOX box = {0.2516f, 0, 0.2516f + 4.5f / 640, 1};  // w = 4.5 -> 4
    for (int mode : {KORA_RESIZE_BL, KORA_RESIZE_NN}) {
        // Refilled for each mode, so the second mode cannot pass on bytes written by the first.
        std::fill(dst.begin(), dst.end(), 0xEE);
        ASSERT_EQ(0, image_crop_and_resize(&s, &box, &d, mode));  // 4x4: a plain copy
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) EXPECT_EQ(src[y * w + 161 + x], dst[y * 4 + x]);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(src[w * 4 + y * w + 160 + x], dst[16 + y * 4 + x]);
    }
    EXPECT_EQ(-1, image_crop_and_resize(&s, &box, &d, 2));
}

TEST(Crop, CropAndResizeScalesTheCrop) {
    std::mt19937 rng(31);
    Bytes src(64 * 48);
    fill_random(src.data(), src.size(), rng);
    KORA_IMAGE s = image(src, 64, 64, 32);
    const KORA_BOX box = {0.25f, 0.25f, 0.75f, 0.75f};  // 32x16 at (16, 8)
    Bytes a(20 * 15), want(20 * 15);
    KORA_IMAGE d = image(a, 20, 20, 10);
    ASSERT_EQ(0, image_crop_and_resize_bl(&s, &box, &d));
    // The expected frame is built straight from the plane kernels, with the source stride kept at
    // 64 so that they step over the columns outside the crop.
    ASSERT_EQ(0, resize_bilinear_c1(&src[8 * 64 + 16], 32, 16, 64, want.data(), 20, 10, 20));
    // Chroma starts at half the luma row, 8 / 2 = 4, and at byte 16, which is pair 8. Its 16x8
    // pairs shrink to 10x5, stored behind the 20 * 10 = 200 luma bytes.
    ASSERT_EQ(0, resize_bilinear_c2(&src[64 * 32 + 4 * 64 + 16], 16, 8, 64, &want[200], 10, 5, 20));
    EXPECT_EQ(want, a);
    ASSERT_EQ(0, image_crop_and_resize_nn(&s, &box, &d));
    // The sampling formula applies inside the crop and the origin is added afterwards: destination
    // (19, 9) reads column 16 + 30 and row 8 + 14.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(src[(8 + y * 16 / 10) * 64 + 16 + x * 32 / 20], a[y * 20 + x]);
}

TEST(Crop, CropAndResizeRefusals) {
    Bytes src(64 * 48, 1), dst(8 * 12, 0xEE);
    KORA_IMAGE s = image(src, 64, 64, 32), d = image(dst, 8, 8, 8), nodata = {nullptr, 8, 8, 8};
    const KORA_BOX ok = {0, 0, 0.5f, 0.5f}, outside = {0.75f, 0, 1.25f, 0.5f},
                   empty = {0.5f, 0.5f, 0.5f, 0.9f}, thin = {0.5f, 0.5f, 0.51f, 0.9f};
    MsgCapture cap;
    EXPECT_EQ(-1, image_crop_and_resize_bl(nullptr, &ok, &d));
    EXPECT_EQ(-1, image_crop_and_resize_nn(&s, nullptr, &d));
    EXPECT_EQ(-1, image_crop_and_resize_bl(&s, &ok, &nodata));
    EXPECT_EQ(-1, image_crop_and_resize_nn(&s, &outside, &d));
    EXPECT_EQ(-1, image_crop_and_resize_bl(&s, &empty, &d));  // no pixel wide
    EXPECT_EQ(-1, image_crop_and_resize_nn(&s, &thin, &d));   // one pixel: no chroma
    EXPECT_EQ(Bytes(8 * 12, 0xEE), dst);
    // The calls use the short names, but the reports carry the names ending in yuv420p, so a log
    // search has to use those.
    EXPECT_EQ(
        1, cap.count("There have null pointer for inputs", 3, "image_crop_and_resize_bl_yuv420p"));
    EXPECT_EQ(
        1, cap.count("There have null pointer for inputs", 3, "image_crop_and_resize_nn_yuv420p"));
    // A missing descriptor and a descriptor without pixels are reported with different texts.
    EXPECT_EQ(1, cap.count("There have null pointer for image buffer", 3));
    EXPECT_EQ(3, cap.count("Invalid size setting", 3));
}

TEST(Crop, Copies) {
    std::mt19937 rng(41);
    Bytes src(7 * 9);
    fill_random(src.data(), src.size(), rng);
    Bytes dst(8 * 9, 0xEE);
    // Source and destination differ in stride only; their sizes must match, as the refusals
    // further down show.
    KORA_IMAGE s = image(src, 7, 5, 5), d = image(dst, 8, 5, 5);
    ASSERT_EQ(0, image_copy(&s, &d));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 8; ++x) {
            // Chroma starts at row 6, because the height of 5 is rounded up to even, and has 5 / 2
            // = 2 rows. Row 5 and row 8 belong to neither plane and keep the fill, as do columns 5
            // to 7.
            const bool copied = x < 5 && (y < 5 || (y >= 6 && y < 8));
            EXPECT_EQ(copied ? src[y * 7 + x] : 0xEE, dst[y * 8 + x]) << x << "," << y;
        }
    Bytes rgba(2 * 12), out(2 * 16, 0xEE);
    fill_random(rgba.data(), rgba.size(), rng);
    KORA_IMAGE rs = image(rgba, 12, 3, 2), rd = image(out, 16, 3, 2);
    ASSERT_EQ(0, image_copy_rgba(&rs, &rd));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(x < 12 ? rgba[y * 12 + x] : 0xEE, out[y * 16 + x]);

    MsgCapture cap;
    KORA_IMAGE other = image(dst, 8, 5, 4), zero = image(dst, 8, 0, 5), nodata = {nullptr, 8, 5, 5};
    // For each function the four calls give one null report, one missing-buffer report and two
    // size reports, hence the totals 2, 2 and 4.
    for (auto fn : {image_copy_yuv420p, image_copy_rgba}) {
        EXPECT_EQ(-1, fn(nullptr, &d));
        EXPECT_EQ(-1, fn(&s, &nodata));
        EXPECT_EQ(-1, fn(&s, &other));
        // The same descriptor is passed on both sides, so the sizes agree and only a check for
        // zero width itself can refuse the call.
        EXPECT_EQ(-1, fn(&zero, &zero));
    }
    EXPECT_EQ(2, cap.count("There have null pointer for inputs", 3));
    EXPECT_EQ(2, cap.count("There have null pointer for image buffer", 3));
    EXPECT_EQ(4, cap.count("Invalid size setting", 3));
}

TEST(Padding, TopLeftIntoLargerCanvas) {
    // 8x6 into 12x9 (stride 12): chroma at stride * height on both sides.
    Bytes src = pattern(8, 6, 48, 72);
    // The buffer is sized for 12x10, the height rounded up to even: 180 bytes. Chroma nevertheless
    // begins at 12 * 9 = 108, which leaves six rows of 12 behind the luma plane.
    Bytes dst(12 * 10 * 3 / 2, 0xEE);
    KORA_IMAGE s = image(src, 8, 8, 6), d = image(dst, 12, 12, 9);
    ASSERT_EQ(0, img_padding(&s, &d));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(y < 6 && x < 8 ? src[y * 8 + x] : 128, dst[y * 12 + x]) << x << "," << y;
    // The first three rows hold the source chroma in their left 8 bytes. The 128 fill must reach
    // the very end of the buffer, including the rows beyond the source's chroma.
    for (size_t i = 12 * 9; i < dst.size(); ++i) {
        const size_t y = (i - 108) / 12, x = (i - 108) % 12;
        EXPECT_EQ(y < 3 && x < 8 ? src[48 + y * 8 + x] : 128, dst[i]) << x << "," << y;
    }
    MsgCapture cap;
    // narrow is one column short of the 8-wide source. low_stride is wide enough on paper, but its
    // 7-byte rows could not hold 12 columns.
    KORA_IMAGE narrow = image(dst, 12, 7, 9), low_stride = image(dst, 7, 12, 9);
    EXPECT_EQ(-1, img_padding(&s, &narrow));
    EXPECT_EQ(-1, img_padding(&s, &low_stride));
    EXPECT_EQ(-1, img_padding(nullptr, &d));
    EXPECT_EQ(3, cap.count("invalid input param.", 3, "img_padding"));
}

TEST(Padding, CentreBands) {
    // 4x4 into 9x6: L = 2, R = 3; chroma band of one pair on the left.
    Bytes src = pattern(4, 4, 16, 24);
    Bytes dst(9 * 9, 0xEE);
    KORA_IMAGE s = image(src, 4, 4, 4), d = image(dst, 9, 9, 6);
    // Centring is horizontal only: the picture stays at the top and the two extra rows go below
    // it. Luma padding is 0 here, while img_padding uses 128; chroma padding is 128 in both.
    ASSERT_EQ(0, img_padding_center(&s, &d));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(y < 4 && x >= 2 && x < 6 ? src[y * 4 + x - 2] : 0, dst[y * 9 + x])
                << x << "," << y;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(y < 2 && x >= 2 && x < 6 ? src[16 + y * 4 + x - 2] : 128, dst[54 + y * 9 + x])
                << x << "," << y;
    // An odd left band keeps chroma pairs whole: 4 into 7 has L = 1.
    Bytes odd(7 * 6, 0xEE);
    KORA_IMAGE o = image(odd, 7, 7, 4);
    ASSERT_EQ(0, img_padding_center(&s, &o));
    // The first 0 is padding and the second is the source's own first sample, so the picture
    // starts at column 1.
    EXPECT_EQ(Bytes({0, 0, 1, 2, 3, 0, 0}), Bytes(odd.begin() + 0, odd.begin() + 7));
    // The chroma band is 1 / 2 = 0 pairs wide, so chroma starts at byte 0, one byte left of the
    // luma. Moving it by the full luma band would exchange the two channels of each pair.
    EXPECT_EQ(Bytes({200, 1, 200, 3, 128, 128, 128}), Bytes(odd.begin() + 28, odd.begin() + 35));
    // 640 into 645: L = 2, R = 3.
    Bytes wide(640 * 3, 9), canvas(645 * 3, 0xEE);
    KORA_IMAGE ws = image(wide, 640, 640, 2), wd = image(canvas, 645, 645, 2);
    ASSERT_EQ(0, img_padding_center(&ws, &wd));
    EXPECT_EQ(Bytes({0, 0, 9}), Bytes(canvas.begin(), canvas.begin() + 3));
    // The last picture byte is column 2 + 640 - 1 = 641, followed by the three columns of the
    // right band.
    EXPECT_EQ(Bytes({9, 0, 0, 0}), Bytes(canvas.begin() + 641, canvas.begin() + 645));

    MsgCapture cap;
    KORA_IMAGE small = image(dst, 9, 3, 6);
    EXPECT_EQ(-1, img_padding_center(&s, &small));
    // Too narrow a target yields exactly two messages in this order, geometry first and reason
    // second. The comparison has to run before the next refused call adds its own message.
    EXPECT_EQ((std::vector<std::string>{
                  "src(width,height,stride):(4, 4, 4)->dst(width,height,stride):(3, 6, 9).\n",
                  "Error: Target dimensions must be larger than source dimensions.\n"}),
              cap.texts());
    EXPECT_EQ(-1, img_padding_center(nullptr, &d));
    EXPECT_TRUE(cap.has("invalid input param.", 3, "img_padding_center"));
    // Equal geometry: one block copy.
    Bytes same(24, 0);
    KORA_IMAGE sd = image(same, 4, 4, 4);
    ASSERT_EQ(0, img_padding_center(&s, &sd));
    EXPECT_EQ(src, same);
    // With an odd height the frame ends after height / 2 chroma rows: the
    // copy stays inside it on both sides.
    GuardedBuf gs(6 * (5 + 2)), gd(6 * (5 + 2));
    for (size_t i = 0; i < gs.size(); ++i) gs.data()[i] = (uint8_t)i;
    KORA_IMAGE os = {gs.data(), 6, 6, 5}, od = {gd.data(), 6, 6, 5};
    ASSERT_EQ(0, img_padding_center(&os, &od));
    EXPECT_EQ(gs.bytes(), gd.bytes());
}

// ---- box growth -------------------------------------------------------------------

void expect_box(const KORA_BOX &want, const KORA_BOX &got) {
    // EXPECT_FLOAT_EQ tolerates a difference of 4 units in the last place, which the box
    // arithmetic needs because edges such as 0.45 have no exact binary form.
    EXPECT_FLOAT_EQ(want.xmin, got.xmin);
    EXPECT_FLOAT_EQ(want.ymin, got.ymin);
    EXPECT_FLOAT_EQ(want.xmax, got.xmax);
    EXPECT_FLOAT_EQ(want.ymax, got.ymax);
}

TEST(Boxes, Expansions) {
    KORA_BOX b = {0.125f, 0.125f, 0.375f, 0.875f};
    // Each side moves out by half of the box's own extent: the width 0.25 adds 0.125 left and
    // right. The height 0.75 would give -0.25 and 1.25, which are clamped to 0 and 1. Source and
    // destination are one object, so an extent must be taken before its edges are overwritten.
    bbox_expand(&b, &b, 0.5f, 0.5f);  // in place
    expect_box({0, 0, 0.5f, 1}, b);

    KORA_BOX e, in = {0.5f, 0.25f, 0.75f, 0.75f};
    // This variant grows each side by a fixed 20% of the extent: a width of 0.25 moves the x edges
    // by 0.05, a height of 0.5 moves the y edges by 0.1.
    expand_bbox(&in, &e);
    expect_box({0.45f, 0.15f, 0.8f, 0.85f}, e);
    in = {-0.5f, 0.9f, 2.f, 0.95f};  // only low sides at 0, high sides at 1
    expand_bbox(&in, &e);
    expect_box({0, 0.89f, 1, 0.96f}, e);

    struct Case {
        KORA_BOX src;
        // rx and ry are the growth on each side as a fraction of width and height. The minimum
        // sizes and the aspect are switched off in the table by -1.
        float rx, ry, min_w, min_h, aspect;
        KORA_BOX want;
    } cases[] = {
        {{0.25f, 0.25f, 0.5f, 0.5f}, 0, 0, -1, -1, -1, {0.25f, 0.25f, 0.5f, 0.5f}},
        {{0.25f, 0.25f, 0.375f, 0.5f}, 0, 0, -1, -1, 1, {0.1875f, 0.25f, 0.4375f, 0.5f}},
        {{0.875f, 0.25f, 1, 0.5f}, 0.5f, 0, -1, -1, -1, {0.75f, 0.25f, 1, 0.5f}},
        {{0.0625f, 0.25f, 0.3125f, 0.5f}, 0.5f, 0, -1, -1, -1, {0, 0.25f, 0.5f, 0.5f}},
        {{0.25f, 0.25f, 0.5f, 0.5f}, 2, 2, -1, -1, -1, {0, 0, 1, 1}},
        // min_w raises rx to 0.5; min_h's t = 0.25 < rx, so ry falls back to rx.
        {{0.25f, 0.25f, 0.5f, 0.5f}, 0, 0, 0.5f, 0.375f, -1, {0.125f, 0.125f, 0.625f, 0.625f}},
        // Aspect below W / H: the height grows.
        {{0.25f, 0.25f, 0.75f, 0.5f}, 0, 0, -1, -1, 1, {0.25f, 0.125f, 0.75f, 0.625f}},
    };
    for (const auto &c : cases) {
        KORA_BOX out;
        // A grown box that crosses an edge is shifted back inside and keeps its size. In the third
        // case the width 0.125 doubles to 0.25 around 0.9375, giving 0.8125 to 1.0625, which moves
        // to 0.75 to 1. Only a box larger than the image is cut, as in the case with ratios of 2.
        bbox_expand_auto_pad(&c.src, &out, c.rx, c.ry, c.min_w, c.min_h, c.aspect);
        expect_box(c.want, out);
    }

    KORA_BOX f = {0.25f, 0.25f, 0.75f, 0.5f};
    // The scale is limited so that the box still fits: the width 0.5 allows at most a factor of 2,
    // and that limit applies to both axes. The height therefore becomes 0.5, not 0.25 * 2.7 =
    // 0.675.
    fas_bbox_expand(&f, &f, 2.7f);
    expect_box({0, 0.125f, 1, 0.625f}, f);
    f = {0.875f, 0.25f, 1, 0.375f};
    // Doubling the width gives 0.8125 to 1.0625, so the box slides left by 0.0625 and keeps its
    // width of 0.25. The y range needs no shift.
    fas_bbox_expand(&f, &f, 2.f);
    expect_box({0.75f, 0.1875f, 1, 0.4375f}, f);
    f = {0, 0, 0.25f, 0.25f};
    // The same slide at the low edges: -0.125 to 0.375 becomes 0 to 0.5 on both axes.
    fas_bbox_expand(&f, &f, 2.f);
    expect_box({0, 0, 0.5f, 0.5f}, f);
}

}  // namespace

// ---- rotation and box geometry -------------------------------------------------------

namespace {

TEST(Rotate, WorkedPlanes) {
    const Bytes src = {1, 2, 3, 4, 5, 6};  // 2 wide, 3 high
    Bytes d(6, 0);
    // The 270 turn is a clockwise quarter turn: the left column read from the bottom, 5 3 1,
    // becomes the top row. Source (x, y) goes to column h - 1 - y, row x.
    ASSERT_EQ(0, rotate270_c1(src.data(), 2, 3, 2, d.data(), 3, 2, 3));
    EXPECT_EQ(Bytes({5, 3, 1, 6, 4, 2}), d);
    // The 90 turn is counterclockwise: the right column read from the top, 2 4 6, becomes the top
    // row. Source (x, y) goes to column y, row w - 1 - x.
    ASSERT_EQ(0, rotate90_c1(src.data(), 2, 3, 2, d.data(), 3, 2, 3));
    EXPECT_EQ(Bytes({2, 4, 6, 1, 3, 5}), d);
    // A larger destination gets the picture at its bottom (90) or right (270).
    Bytes big(4 * 3, 0);
    // The mirrored coordinate is counted from the destination's far edge, not the source's. With
    // three rows, source column 0 lands in row 2, so the spare row is at the top; for 270 the
    // spare column is on the left for the same reason.
    rotate90_c1(src.data(), 2, 3, 2, big.data(), 4, 3, 4);
    EXPECT_EQ(Bytes({0, 0, 0, 0, 2, 4, 6, 0, 1, 3, 5, 0}), big);
    // Cleared so that samples from the previous turn cannot remain in the spare cells.
    std::fill(big.begin(), big.end(), 0);
    rotate270_c1(src.data(), 2, 3, 2, big.data(), 4, 3, 4);
    EXPECT_EQ(Bytes({0, 5, 3, 1, 0, 6, 4, 2, 0, 0, 0, 0}), big);
}

TEST(Rotate, Nv12QuarterTurnAndBack) {
    // 6x5 frame, stride 6: chroma at row 6, 2 rows of 3 pairs.
    std::mt19937 rng(51);
    Bytes src(6 * 8);
    fill_random(src.data(), src.size(), rng);
    Bytes dst(5 * 9, 0xEE);
    // The source height of 5 is odd, so its row 5 is a gap before chroma. The turned frame is 5x6
    // with an even height, so its chroma follows the luma directly at 5 * 6 = 30.
    KORA_IMAGE s = image(src, 6, 6, 5), d = image(dst, 5, 5, 6);
    ASSERT_EQ(0, rotate_img(&s, &d, KORA_ROTATE_270));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) ASSERT_EQ(src[y * 6 + x], dst[x * 5 + (4 - y)]);
    // Chroma: 3x2 pairs turn to 2x3 at destination row 6.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(src[36 + y * 6 + 2 * x + c], dst[30 + x * 5 + 2 * (1 - y) + c]);
    // Two chroma pairs use 4 of the 5 bytes in a row.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0xEE, dst[30 + i * 5 + 4]);  // odd width's last byte

    Bytes back(6 * 8, 0);
    KORA_IMAGE b = image(back, 6, 6, 5);
    // Turning back with the dual type must restore the frame. Luma and chroma are compared
    // separately because the gap row of the source is never carried along.
    ASSERT_EQ(0, rotate_img(&d, &b, get_dual_rotate_type(KORA_ROTATE_270)));
    for (int i = 0; i < 30; ++i) ASSERT_EQ(src[i], back[i]);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 6; ++x) ASSERT_EQ(src[36 + y * 6 + x], back[36 + y * 6 + x]);

    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(0, rotate_img(&s, &b, KORA_ROTATE_NONE));
    // Even without a turn the copy treats the planes separately: the gap row, bytes 30 to 35,
    // keeps the destination's zeros.
    for (int i = 0; i < 48; ++i) ASSERT_EQ(i >= 30 && i < 36 ? 0 : src[i], back[i]) << i;
}

TEST(Rotate, RefusalsLeaveTheDestination) {
    Bytes src(64, 3), dst(64, 0xEE);
    KORA_IMAGE s = image(src, 4, 4, 4), d = image(dst, 4, 4, 4), zero = image(dst, 4, 0, 4);
    KORA_IMAGE narrow = image(dst, 4, 3, 4);
    MsgCapture cap;
    // A half turn is not offered by the frame functions and is refused without a message, the same
    // as an unknown type. get_rotate_size does accept it, so a valid size does not mean that the
    // turn can be carried out.
    EXPECT_EQ(-1, rotate_img(&s, &d, KORA_ROTATE_180));
    EXPECT_EQ(-1, rotate_img(&s, &d, (KORA_ROTATE_TYPE)7));
    EXPECT_EQ(-1, rotate_img_rgba(&s, &d, KORA_ROTATE_180));
    EXPECT_TRUE(cap.messages().empty());
    EXPECT_EQ(-1, rotate_img(&s, &zero, KORA_ROTATE_90));
    EXPECT_EQ(-1, rotate_img(nullptr, &d, KORA_ROTATE_90));
    EXPECT_EQ(-1, rotate_img(&s, &narrow, KORA_ROTATE_90));  // 4 rows need 4 columns
    EXPECT_EQ(-1, rotate_img_yuv420sp(&s, &narrow, KORA_ROTATE_270));
    EXPECT_EQ(3, cap.count("Invalid args.", 3, "rotate_img"));
    EXPECT_EQ(Bytes(64, 0xEE), dst);
}

TEST(Rotate, RgbaTurns) {
    std::mt19937 rng(52);
    Bytes src(3 * 2 * 4), dst(2 * 3 * 4);
    fill_random(src.data(), src.size(), rng);
    KORA_IMAGE s = image(src, 12, 3, 2), d = image(dst, 8, 2, 3);
    ASSERT_EQ(0, rotate_img_rgba(&s, &d, KORA_ROTATE_90));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            ASSERT_EQ(0, memcmp(&src[y * 12 + x * 4], &dst[(2 - x) * 8 + y * 4], 4));
    // The destination is reused without clearing, because a full 2x3 result overwrites all 24
    // bytes. Compared with the 90 turn, the mirrored coordinate moves from the row to the column.
    ASSERT_EQ(0, rotate_img_rgba(&s, &d, KORA_ROTATE_270));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            ASSERT_EQ(0, memcmp(&src[y * 12 + x * 4], &dst[x * 8 + (1 - y) * 4], 4));
}

TEST(Rotate, CropAndRotate) {
    // 16x8 frame; region (4, 2) 6x4 turned to 4x6.
    Bytes src(16 * 12);
    for (size_t i = 0; i < src.size(); ++i) src[i] = (uint8_t)i;
    Bytes dst(4 * 9, 0xEE);
    KORA_IMAGE s = image(src, 16, 16, 8), d = image(dst, 4, 4, 6);
    // On 16x8 this is x from 4 to 10 and y from 2 to 6, a 6x4 region.
    const KORA_BOX box = {0.25f, 0.25f, 0.625f, 0.75f};
    uint32_t tw = 0, th = 0;
    const uint32_t cw = 6, ch = 4;
    // The last argument is the size in bytes of the integers behind the four pointers, 4 for
    // uint32_t. The resulting 4x6 is the size the destination above was given.
    ASSERT_EQ(0, get_rotate_size(&cw, &ch, &tw, &th, KORA_ROTATE_90, 4));
    EXPECT_EQ(4u, tw);
    EXPECT_EQ(6u, th);
    ASSERT_EQ(0, image_crop_and_rotate(&s, &box, &d, KORA_ROTATE_90));
    // The crop origin is added on the source side only. Region pixel (0, 0), at frame (4, 2),
    // lands in the last destination row, 5 - 0.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) ASSERT_EQ(src[(2 + y) * 16 + 4 + x], dst[(5 - x) * 4 + y]);
    // Chroma: 3x2 pairs from chroma row 1, byte 4, to 2x3 pairs at row 6.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(src[16 * 8 + (1 + y) * 16 + 4 + 2 * x + c],
                          dst[24 + (2 - x) * 4 + 2 * y + c]);

    MsgCapture cap;
    const KORA_BOX outside = {0.75f, 0, 1.25f, 0.5f};
    EXPECT_EQ(-1, image_crop_and_rotate(&s, &outside, &d, KORA_ROTATE_90));
    EXPECT_EQ(-1, image_crop_and_rotate(&s, nullptr, &d, KORA_ROTATE_90));
    EXPECT_EQ(-1, image_crop_and_rotate(nullptr, &box, &d, KORA_ROTATE_90));
    // Which function reports depends on where the bad argument is noticed. The two texts differ in
    // the final full stop, so they are distinct messages in a log.
    EXPECT_EQ(2, cap.count("Invalid args", 3, "image_crop_and_rotate_yuv420sp"));
    EXPECT_EQ(1, cap.count("Invalid args.", 3, "image_crop_and_rotate"));
    // Emptied so that the next check proves the unsupported type itself adds no message.
    cap.clear();
    EXPECT_EQ(-1, image_crop_and_rotate(&s, &box, &d, KORA_ROTATE_180));
    EXPECT_TRUE(cap.messages().empty());
}

TEST(Rotate, SizesAndInverses) {
    uint32_t w = 640, h = 480, ow = 1, oh = 1;
    EXPECT_EQ(0, get_rotate_size(&w, &h, &ow, &oh, KORA_ROTATE_270, 4));
    EXPECT_EQ(480u, ow);
    EXPECT_EQ(640u, oh);
    EXPECT_EQ(0, get_rotate_size(&w, &h, &ow, &oh, KORA_ROTATE_180, 4));
    EXPECT_EQ(640u, ow);
    EXPECT_EQ(480u, oh);
    // An invalid type must leave the outputs as they were, so they are set to a value that no
    // valid call here produces.
    ow = oh = 7;
    EXPECT_EQ(-1, get_rotate_size(&w, &h, &ow, &oh, (KORA_ROTATE_TYPE)4, 4));
    EXPECT_EQ(7u, ow);
    // Only the low byte of the size argument counts: 0x102 means 2, so the sizes are read and
    // written as 16-bit integers.
    uint16_t w16 = 30, h16 = 20, o16[2] = {0, 0};
    EXPECT_EQ(0,
              get_rotate_size(&w16, &h16, &o16[0], &o16[1], KORA_ROTATE_90, 0x102));  // low byte 2
    EXPECT_EQ(20, o16[0]);
    EXPECT_EQ(30, o16[1]);
    // The two quarter turns undo each other and a half turn undoes itself. Other values, even an
    // undefined 99, fall back to no rotation instead of an error.
    EXPECT_EQ(KORA_ROTATE_90, get_dual_rotate_type(0));
    EXPECT_EQ(KORA_ROTATE_270, get_dual_rotate_type(1));
    EXPECT_EQ(KORA_ROTATE_180, get_dual_rotate_type(2));
    EXPECT_EQ(KORA_ROTATE_NONE, get_dual_rotate_type(3));
    EXPECT_EQ(KORA_ROTATE_NONE, get_dual_rotate_type(99));
}

TEST(Rotate, PointsAndBoxes) {
    KORA_POINT_U16 p[2] = {{0, 0}, {10, 20}}, q[2];
    // The 270 turn sends (x, y) to (480 - 1 - y, x), so (10, 20) becomes (459, 10). The minus one
    // is needed because points name pixels, and the last column is 479.
    ASSERT_EQ(0, update_points_u16_after_rotate_img(p, q, 2, 640, 480, KORA_ROTATE_270));
    EXPECT_EQ(479, q[0].x);
    EXPECT_EQ(0, q[0].y);
    EXPECT_EQ(459, q[1].x);
    EXPECT_EQ(10, q[1].y);
    ASSERT_EQ(0,
              update_points_u16_after_rotate_img(p, p, 2, 640, 480, KORA_ROTATE_90));  // in place
    // The 90 turn sends (x, y) to (y, 640 - 1 - x), so (10, 20) becomes (20, 629). In place, both
    // old coordinates must be read before either is stored.
    EXPECT_EQ(0, p[0].x);
    EXPECT_EQ(639, p[0].y);
    EXPECT_EQ(20, p[1].x);
    EXPECT_EQ(629, p[1].y);
    KORA_POINT_U16 w[1] = {{5, 0}};
    update_points_u16_after_rotate_img(w, w, 1, 0x10000 + 3, 2,
                                       KORA_ROTATE_90);  // W = 3: 3-1-5 wraps
    // The result -3 is kept modulo 65536 and not clamped to 0.
    EXPECT_EQ(65533, w[0].y);
    EXPECT_EQ(-1, update_points_u16_after_rotate_img(p, q, 2, 640, 480, KORA_ROTATE_180));
    // With no points there is nothing to convert, so the call succeeds even for a type that is
    // refused when points are present.
    EXPECT_EQ(0, update_points_u16_after_rotate_img(p, q, 0, 640, 480, KORA_ROTATE_180));

    const KORA_BOX full = {0, 0, 1, 1};
    KORA_BOX out;
    // Box edges are continuous positions, so no minus one applies as it does for points. The full
    // box must stay exactly full; a pixel-style offset would pull an edge inside.
    ASSERT_EQ(0, update_bbox_after_rotate_img(&full, &out, 640, 480, KORA_ROTATE_270));
    expect_box({0, 0, 1, 1}, out);
    // (64, 48) 128 x 96 on 640 x 480; type 0 puts it at (336, 64) 96 x 128 of 480 x 640.
    const KORA_BOX part = {0.1f, 0.1f, 0.3f, 0.3f};
    ASSERT_EQ(0, update_bbox_after_rotate_img(&part, &out, 640, 480, KORA_ROTATE_270));
    expect_box({336.f / 480, 64.f / 640, 432.f / 480, 192.f / 640}, out);
    ASSERT_EQ(0, update_bbox_after_rotate_img(&part, &out, 640, 480, KORA_ROTATE_90));
    // Here y is mirrored: 640 - 64 - 128 = 448 is the new top, while the old y of 48 becomes x.
    // Each result is divided by the turned frame's size, 480 wide and 640 high.
    expect_box({48.f / 480, 448.f / 640, 144.f / 480, 576.f / 640}, out);
    ASSERT_EQ(0, update_bbox_after_rotate_img(&part, &out, 640, 480, KORA_ROTATE_NONE));
    expect_box(part, out);
    EXPECT_EQ(-1, update_bbox_after_rotate_img(&part, &out, 640, 480, KORA_ROTATE_180));
}

TEST(Rotate, Iou) {
    const KORA_BOX a = {0.1f, 0.1f, 0.5f, 0.5f}, b = {0.5f, 0.1f, 0.9f, 0.5f},
                   c = {0.3f, 0.3f, 0.7f, 0.7f}, px = {0, 0, 10, 10}, py = {5, 0, 15, 10};
    EXPECT_FLOAT_EQ(1.f, get_iou(&a, &a));
    EXPECT_EQ(0.f, get_iou(&a, &b));  // shared edge
    // The overlap is 0.2 * 0.2 = 0.04 and the union 0.16 + 0.16 - 0.04 = 0.28.
    EXPECT_NEAR(0.04f / 0.28f, get_iou(&a, &c), 1e-6);
    // Pixel boxes work as well as normalised ones. Extents are plain differences: the overlap is 5
    // * 10 = 50 and the union 100 + 100 - 50 = 150, with no extra pixel added to a side.
    EXPECT_FLOAT_EQ(50.f / 150.f, get_iou(&px, &py));
}

}  // namespace

// ---- undistortion -----------------------------------------------------------------------

namespace {

// Builds the camera matrix in row order and returns the map for a w x h frame. Each pixel has two
// entries, source column then source row, at index 2 * (v * w + u). In the tests below model 0 is
// the pinhole lens and model 1 the fisheye.
std::vector<int16_t> table_for(uint8_t model, double fx, double cx, double fy, double cy,
                               std::array<double, 4> k, unsigned w, unsigned h) {
    const double cam[9] = {fx, 0, cx, 0, fy, cy, 0, 0, 1};
    // The prefill is a large coordinate, 21845, so an entry that the function failed to write
    // cannot pass for a small expected one.
    std::vector<int16_t> t(2 * w * h, 0x5555);
    EXPECT_EQ(0, calc_mapping_table(model, cam, k.data(), t.data(), w, h));
    return t;
}

TEST(Undistort, IdentityTableCopiesTheFrame) {
    // With unit focal lengths, the principal point at 0 and no distortion, each pixel maps to
    // itself.
    const auto t = table_for(0, 1, 0, 1, 0, {0, 0, 0, 0}, 7, 5);
    for (unsigned v = 0; v < 5; ++v)
        for (unsigned u = 0; u < 7; ++u) {
            ASSERT_EQ((int)u, t[2 * (v * 7 + u)]);
            ASSERT_EQ((int)v, t[2 * (v * 7 + u) + 1]);
        }
    std::mt19937 rng(61);
    Bytes src(35), dst(35, 0);
    fill_random(src.data(), src.size(), rng);
    ASSERT_EQ(0, undistort_img(src.data(), dst.data(), t.data(), 7, 5));
    EXPECT_EQ(src, dst);  // the whole plane, not only its first half
}

TEST(Undistort, LensModels) {
    // Pinhole, radial only: x = 0.5, r2 = 0.25, radial 1.025 -> column 51.
    auto t = table_for(0, 100, 0, 100, 0, {0.1, 0, 0, 0}, 51, 1);
    // 100 * 0.5 * 1.025 = 51.25, and the fraction is dropped.
    EXPECT_EQ(51, t[2 * 50]);
    EXPECT_EQ(0, t[2 * 50 + 1]);
    // Tangential only at (50, 50): xd = 0.5 + 2 p1 x y = 0.55, yd = 0.5 + p1 (r2 + 2 y^2) = 0.6.
    t = table_for(0, 100, 0, 100, 0, {0, 0, 0.1, 0}, 51, 51);
    EXPECT_EQ(55, t[2 * (50 * 51 + 50)]);
    EXPECT_EQ(60, t[2 * (50 * 51 + 50) + 1]);
    // Fisheye: r = 1 -> theta = atan(1) = 0.7854 -> column 78.
    t = table_for(1, 100, 0, 100, 0, {0, 0, 0, 0}, 101, 1);
    // The exact value is 78.54. The table cuts the fraction; rounding to nearest would have given
    // 79.
    EXPECT_EQ(78, t[2 * 100]);
    // Fisheye principal point on a pixel centre maps to itself.
    t = table_for(1, 50, 2, 50, 1, {0.3, 0.1, 0, 0}, 5, 3);
    // At the principal point r is 0, so a scale of theta / r would be 0 / 0. The point needs its
    // own treatment, and the nonzero coefficients must have no effect there.
    EXPECT_EQ(2, t[2 * (1 * 5 + 2)]);
    EXPECT_EQ(1, t[2 * (1 * 5 + 2) + 1]);
    // A focal length of 40000 projects back with its 16-bit value -25536;
    // 812.9 with 812.
    t = table_for(0, 40000, 0, 1, 0, {0, 0, 0, 0}, 5, 1);
    // Negative coordinates are cut towards zero, so -2.55 becomes -2 and not -3.
    EXPECT_EQ(-2, t[2 * 4]);  // 4 / 40000 * -25536 = -2.55
    t = table_for(0, 812.9, 0, 1, 0, {0, 0, 0, 0}, 1000, 1);
    EXPECT_EQ(997, t[2 * 999]);  // 999 / 812.9 * 812 = 997.9 (with 812.9: 999)
}

TEST(Undistort, EntriesOutsideLeaveBytes) {
    const Bytes src = {10, 11, 12, 13, 14, 15};  // 3 x 2
    // Read as column and row pairs, the first four entries miss the 3x2 source by one on each
    // side: left, top, right and bottom. The last two are the corners (2, 1), which holds 15, and
    // (0, 0), which holds 10.
    const std::vector<int16_t> t = {-1, 0, 0, -1, 3, 0, 0, 2, 2, 1, 0, 0};
    Bytes dst(6, 0xEE);
    ASSERT_EQ(0, undistort_img(src.data(), dst.data(), t.data(), 3, 2));
    EXPECT_EQ(Bytes({0xEE, 0xEE, 0xEE, 0xEE, 15, 10}), dst);
    EXPECT_EQ(-1, undistort_img(nullptr, dst.data(), t.data(), 3, 2));
    EXPECT_EQ(-1, undistort_img(src.data(), nullptr, t.data(), 3, 2));
    // A frame of zero width has no pixels to map, so the call succeeds although the table is null.
    EXPECT_EQ(0, undistort_img(src.data(), dst.data(), nullptr, 0, 2));
}

}  // namespace
