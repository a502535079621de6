#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kora/core/kora.h"
#include "support/msg_capture.h"

namespace {

// A 100 x 100 picture whose face region (landmarks +- 13 pixels) is exactly
// the 40 x 40 square at (20, 20), so the patch is that square unscaled.
constexpr uint32_t kW = 100, kH = 100;
constexpr int kOrg = 20;
// The outermost landmarks are 33 and 46 on both axes. 33 - 13 = 20 and 46 + 13 = 59, and 20 to 59
// is 40 pixels.
const KORA_POINT_U16 kLandmarks[5] = {{33, 33}, {46, 33}, {40, 40}, {35, 46}, {45, 46}};

// Arguments and result of one kora_iqa call, with defaults that give a good pose and aspect. The
// grades start as 0xee, so a byte the call does not write can be recognised.
struct Iqa {
    std::vector<uint8_t> img;
    KORA_POINT_U16 lm[5];
    // Element 0 is the yaw and element 1 the pitch, as the pose test sets them.
    float angles[3] = {0, 0, 0};
    KORA_FACE_QUALITY q;
    uint32_t face_w = 100, face_h = 115;
    bool luma = true;

    // The picture has one byte per pixel for luma and three for colour. Its size is computed from
    // the parameter, because img is initialised before the member luma.
    explicit Iqa(uint8_t fill, bool is_luma = true)
        : img(size_t(kW) * kH * (is_luma ? 1 : 3), fill), luma(is_luma) {
        // Copied because kora_iqa overwrites the landmarks; the shared constant has to stay as it
        // is for other tests.
        std::memcpy(lm, kLandmarks, sizeof(lm));
        std::memset(&q, 0xee, sizeof(q));
    }
    int run() { return kora_iqa(img.data(), luma, face_w, face_h, kW, kH, lm, angles, &q); }
    // Patch pixel (x, y) of a luma picture.
    uint8_t &at(int x, int y) { return img[size_t(kOrg + y) * kW + kOrg + x]; }
};

TEST(KoraIqa, UniformGreyFace) {
    Iqa f(120);
    ASSERT_EQ(f.run(), 0);
    EXPECT_EQ(f.q.brightness, 100);
    EXPECT_EQ(f.q.symmetry, 100);
    // A flat patch has no edges, and the weakest sharpness is graded 1000 / 64, cut to 15.
    EXPECT_EQ(f.q.sharpness, 1000 / 64);
    EXPECT_EQ(f.q.pose, 100);
    EXPECT_EQ(f.q.aspect, 99);  // 115 / 100 misses 1.15 by a float's rounding
    EXPECT_EQ(f.q.size, 17);    // 0.225 * 100 - 5
    // q = 0.6 * 15 + 20 + 4.95 + 5 + 10 = 48; the weak sharpness halves the
    // distance: (15 + 48) / 2 = 31; 0.6 * 31 + 0.4 * 17 = 25.4.
    EXPECT_EQ(f.q.total, 25);
    // Bytes 0..4 belong to the recognition task.
    EXPECT_EQ(f.q.pitch_score, 0xee);
    EXPECT_EQ(f.q.fas_flag, 0xee);
    // The landmarks now lie in the patch.
    const KORA_POINT_U16 want[5] = {{13, 13}, {26, 13}, {20, 20}, {15, 26}, {25, 26}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(f.lm[i].x, want[i].x) << i;
        EXPECT_EQ(f.lm[i].y, want[i].y) << i;
    }
}

TEST(KoraIqa, BrightnessAndPoseGrades) {
    struct {
        uint8_t fill;
        // The best value is 120 and the grade falls linearly to 0 at both ends. Below, 60 gives 60
        // / 120 = 50; above, 180 gives 1 - 60 / 135 = 0.555, cut to 55.
        int brightness;
    } light[] = {{60, 50}, {180, 55}, {0, 0}, {255, 0}, {120, 100}};
    for (auto c : light) {
        Iqa f(c.fill);
        ASSERT_EQ(f.run(), 0);
        EXPECT_EQ(f.q.brightness, c.brightness) << int(c.fill);
    }
    struct {
        float yaw, pitch;
    } poses[] = {{10, 0}, {-10, 0}, {45, 0}, {0, 0}, {0, 10}, {10.9f, 0}, {1e9f, 0}};
    // Yaw counts by size, not by sign; 10.9 grades like 10, and a huge yaw like 45. The 0 at index
    // 4 is a filler, since that pose has a pitch and is compared with want_pitch10.
    const int want[] = {86, 86, 9, 100, 0, 86, 9};
    // pitch 10: ps = 100 - 11.429 - 14.29 = 74 -> 0.1 * 100 + 0.9 * 74 = 76.6
    const int want_pitch10 = 76;
    for (size_t i = 0; i < sizeof(poses) / sizeof(poses[0]); ++i) {
        Iqa f(120);
        f.angles[0] = poses[i].yaw;
        f.angles[1] = poses[i].pitch;
        ASSERT_EQ(f.run(), 0);
        EXPECT_EQ(f.q.pose, i == 4 ? want_pitch10 : want[i]) << i;
    }
}

TEST(KoraIqa, AspectAndSizeGrades) {
    struct {
        uint32_t w, h;
        int aspect, size;
    } cases[] = {{100, 130, 66, 17},  {100, 100, 66, 17}, {100, 70, 0, 17},     {100, 161, 0, 17},
                 {920, 920, 66, 100}, {921, 921, 66, 74}, {1080, 1080, 66, 10}, {2000, 2000, 66, 0},
                 {40, 40, 66, 4},     {600, 600, 66, 80}};
    for (auto c : cases) {
        Iqa f(120);
        f.face_w = c.w;
        f.face_h = c.h;
        ASSERT_EQ(f.run(), 0);
        EXPECT_EQ(f.q.aspect, c.aspect) << c.w << "x" << c.h;
        EXPECT_EQ(f.q.size, c.size) << c.w << "x" << c.h;
    }
}

// Detail inside the eye, nose and mouth regions is sharp; the same detail
// outside them, or a blurred face, is not.
TEST(KoraIqa, SharpnessFollowsTheRegions) {
    // Both pictures carry the same checkerboard, one across the landmarks and one in the bottom
    // eight rows of the patch, so the position of the detail decides the grade.
    Iqa sharp(120), outside(120);
    for (int y = 10; y < 30; ++y)
        for (int x = 10; x < 30; ++x) sharp.at(x, y) = (x + y) % 2 ? 200 : 40;
    for (int y = 32; y < 40; ++y)
        for (int x = 0; x < 40; ++x) outside.at(x, y) = (x + y) % 2 ? 200 : 40;
    ASSERT_EQ(sharp.run(), 0);
    ASSERT_EQ(outside.run(), 0);
    EXPECT_EQ(sharp.q.sharpness, 100);
    EXPECT_LE(outside.q.sharpness, 25);  // raw <= 10 gives 1000 / d

    // One sharp edge through the patch responds with 255 on the two pixels
    // beside it: 54 of them inside the 578 region pixels, 26 outside.
    // Upright, the regions' mean beats the rest: raw = 23 - 6, 100 * 17 / 64.
    Iqa upright(120), lying(120);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            // The edge runs through 40 rows with two responding pixels each, 80 in total.
            // Whole-number means give 54 * 255 / 578 = 23 and 26 * 255 / 1022 = 6.
            upright.at(x, y) = x < 20 ? 200 : 40;
            lying.at(x, y) = y < 20 ? 200 : 40;
        }
    ASSERT_EQ(upright.run(), 0);
    EXPECT_EQ(upright.q.sharpness, 26);
    // Lying, the top and bottom halves differ (half_diff >= 24), and only a
    // quarter of the regions' mean counts: 32 * 255 / 578 / 4 = 3 -> 1000 / 64.
    ASSERT_EQ(lying.run(), 0);
    EXPECT_EQ(lying.q.sharpness, 15);
}

TEST(KoraIqa, BalanceAndColour) {
    Iqa lopsided(120);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 20; ++x) lopsided.at(x, y) = 248;  // L - R = 128 per pixel of a half
    ASSERT_EQ(lopsided.run(), 0);
    // dlr = 128 * 800 / 800 = 128 -> (1 - 1) * 100
    EXPECT_EQ(lopsided.q.symmetry, 0);

    // Grey RGB grades as its luma; red has luma 38 * 255 >> 7 = 75.
    Iqa grey(120, false), red(0, false), luma(120);
    // Sets the first byte of each pixel, which is the red one.
    for (size_t i = 0; i < red.img.size(); i += 3) red.img[i] = 255;
    ASSERT_EQ(grey.run(), 0);
    ASSERT_EQ(red.run(), 0);
    ASSERT_EQ(luma.run(), 0);
    // The whole structure can be compared because both objects start from the same 0xee fill, so
    // unwritten bytes match as well.
    EXPECT_EQ(std::memcmp(&grey.q, &luma.q, sizeof(grey.q)), 0);
    EXPECT_EQ(red.q.brightness, 62);  // (1 - 45 / 120) * 100
}

// Faces larger than the patch are scaled down; landmarks scale with them.
TEST(KoraIqa, LargeFaceIsScaled) {
    std::vector<uint8_t> img(640 * 480, 90);
    // The landmarks span 213 to 413 and 193 to 393, which with the 13-pixel margin makes a square
    // region larger than the patch.
    KORA_POINT_U16 lm[5] = {{213, 193}, {413, 193}, {313, 293}, {233, 393}, {393, 393}};
    float angles[3] = {0, 0, 0};
    KORA_FACE_QUALITY q{};
    ASSERT_EQ(kora_iqa(img.data(), 1, 300, 345, 640, 480, lm, angles, &q), 0);
    // Region 200..426 x 180..406: 227 pixels -> 40, factor 40 / 227.
    EXPECT_EQ(lm[0].x, 2);
    // Positions are taken from the region's corner, scaled and cut: (413 - 200) * 40 / 227 = 37.5
    // gives 37.
    EXPECT_EQ(lm[1].x, 37);
    EXPECT_EQ(lm[2].y, 19);
    EXPECT_EQ(q.brightness, 75);  // (1 - (-30) / (-120)) * 100
}

TEST(KoraIqa, Failures) {
    MsgCapture cap;
    Iqa f(120);
    // Kept to show that these argument checks come before the first write to the grades.
    const KORA_FACE_QUALITY untouched = f.q;
    EXPECT_EQ(kora_iqa(f.img.data(), 1, 100, 100, kW, 0, f.lm, f.angles, &f.q), -1);
    EXPECT_EQ(kora_iqa(f.img.data(), 1, 0, 100, kW, kH, f.lm, f.angles, &f.q), -1);
    EXPECT_EQ(kora_iqa(f.img.data(), 1, 100, 100, kW, kH, nullptr, f.angles, &f.q), -1);
    EXPECT_EQ(kora_iqa(f.img.data(), 1, 100, 100, kW, kH, f.lm, nullptr, &f.q), -1);
    EXPECT_EQ(kora_iqa(f.img.data(), 1, 100, 100, kW, kH, f.lm, f.angles, nullptr), -1);
    EXPECT_EQ(cap.count("Input is NULL!!\n", 3), 5);
    EXPECT_EQ(std::memcmp(&f.q, &untouched, sizeof(f.q)), 0);

    // A missing picture is found after the grades were cleared.
    EXPECT_EQ(kora_iqa(nullptr, 1, 100, 100, kW, kH, f.lm, f.angles, &f.q), -1);
    EXPECT_EQ(cap.count("Input is NULL!!\n", 3), 6);
    EXPECT_EQ(f.q.sharpness, 0);
    EXPECT_EQ(f.q.total, 0);
    EXPECT_EQ(f.q.fas_flag, 0xee);
    // The landmarks are still in picture coordinates, so this failure comes before they are moved.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.lm[i].x, kLandmarks[i].x);
}

TEST(ImgCropKoraIqa, CopiesBlockOrRefuses) {
    MsgCapture cap;
    std::vector<uint8_t> src(6 * 4 * 3);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i);
    KORA_IMAGE s{src.data(), 0, 6, 4};
    uint8_t out[2 * 2 * 3];
    KORA_IMAGE d{out, 0, 2, 2};
    // The block touches the right and bottom edges exactly: 4 + 2 = 6 and 2 + 2 = 4. It starts at
    // byte (2 * 6 + 4) * 3 = 48, and its second row 18 bytes later at 66.
    ASSERT_EQ(img_crop_kora_iqa(&d, KORA_POINT_S16{4, 2}, &s, 3), 0);
    const uint8_t want[12] = {48, 49, 50, 51, 52, 53, 66, 67, 68, 69, 70, 71};
    EXPECT_EQ(std::memcmp(out, want, 12), 0);

    // The first two run one pixel past the right or bottom edge; the others start before the
    // picture.
    const KORA_POINT_S16 bad[] = {{5, 0}, {0, 3}, {-1, 0}, {0, -1}};
    for (auto o : bad) EXPECT_EQ(img_crop_kora_iqa(&d, o, &s, 3), -1);
    KORA_IMAGE empty{out, 0, 0, 2};
    EXPECT_EQ(img_crop_kora_iqa(&empty, KORA_POINT_S16{0, 0}, &s, 3), -1);
    EXPECT_EQ(img_crop_kora_iqa(nullptr, KORA_POINT_S16{0, 0}, &s, 3), -1);
    EXPECT_EQ(img_crop_kora_iqa(&d, KORA_POINT_S16{0, 0}, nullptr, 3), -1);
    EXPECT_EQ(cap.count("Invalid args", 3, "img_crop_kora_iqa"), 7);
}

TEST(ImgResizeBlOnlyY, FixedPointValues) {
    // Upscale 2 -> 4: sx = 64; the last columns repeat the edge sample.
    uint8_t up_src[2] = {0, 100}, up[4];
    KORA_IMAGE s{up_src, 2, 2, 1}, d{up, 4, 4, 1};
    // Positions advance in steps of 64 / 128, half a source pixel, so the second value is 0 + (64
    // * 100 >> 7) = 50.
    ASSERT_EQ(img_resize_bl_only_y(&s, &d), 0);
    EXPECT_EQ(std::vector<uint8_t>(up, up + 4), (std::vector<uint8_t>{0, 50, 100, 100}));
    // A falling edge floors: 101 + (64 * -101 >> 7) = 101 - 51.
    uint8_t fall_src[2] = {101, 0};
    s.data = fall_src;
    ASSERT_EQ(img_resize_bl_only_y(&s, &d), 0);
    EXPECT_EQ(up[1], 50);
    // Rows too: 1 x 2 -> 1 x 4.
    uint8_t col_src[4] = {0, 9, 200, 9}, col[4] = {};
    // The source is one pixel wide with a stride of 2. The 9s are padding and must not show up in
    // the result.
    KORA_IMAGE cs{col_src, 2, 1, 2}, cd{col, 1, 1, 4};
    ASSERT_EQ(img_resize_bl_only_y(&cs, &cd), 0);
    EXPECT_EQ(std::vector<uint8_t>(col, col + 4), (std::vector<uint8_t>{0, 100, 200, 200}));
}

// The strides 4 and 5 differ from the width of 3, so rows must be copied one by one: source bytes
// 4 and 8 are skipped and the 0xaa padding of the destination stays.
TEST(ImgResizeBlOnlyY, SameSizeCopiesRows) {
    uint8_t src[3 * 4], dst[2 * 5];
    for (int i = 0; i < 12; ++i) src[i] = uint8_t(i + 1);
    std::memset(dst, 0xaa, sizeof(dst));
    KORA_IMAGE s{src, 4, 3, 2}, d{dst, 5, 3, 2};
    ASSERT_EQ(img_resize_bl_only_y(&s, &d), 0);
    const uint8_t want[10] = {1, 2, 3, 0xaa, 0xaa, 5, 6, 7, 0xaa, 0xaa};
    EXPECT_EQ(std::memcmp(dst, want, 10), 0);
}

TEST(ImgResizeBlOnlyY, RefusesBadSizes) {
    MsgCapture cap;
    std::vector<uint8_t> buf(1024 * 4);
    KORA_IMAGE s{buf.data(), 8, 8, 8};
    // Width and height are each one past the limit of 512 in turn, then each zero.
    const uint32_t sizes[][2] = {{513, 4}, {4, 513}, {0, 4}, {4, 0}};
    for (auto sz : sizes) {
        KORA_IMAGE d{buf.data(), sz[0], sz[0], sz[1]};
        EXPECT_EQ(img_resize_bl_only_y(&s, &d), -1);
    }
    KORA_IMAGE d{buf.data(), 512, 512, 1}, z{buf.data(), 8, 0, 8};
    EXPECT_EQ(img_resize_bl_only_y(&z, &d), -1);
    EXPECT_EQ(img_resize_bl_only_y(nullptr, &d), -1);
    EXPECT_EQ(cap.count("Invalid args.", 3, "img_resize_bl_only_y"), 6);
    EXPECT_EQ(img_resize_bl_only_y(&s, &d), 0);  // 512 is the limit, inclusive
}

// The definition, with clamped taps everywhere.
std::vector<uint32_t> filter_ref(const std::vector<uint8_t> &src, int w, int h, const int32_t *k) {
    std::vector<uint32_t> out(size_t(w) * h);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            int64_t s = 0;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) {
                    int r = std::min(std::max(i + a - 1, 0), h - 1);
                    int c = std::min(std::max(j + b - 1, 0), w - 1);
                    s += int64_t(k[3 * a + b]) * src[size_t(r) * w + c];
                }
            // The result is the size of the sum without its sign, so falling and rising edges
            // respond alike.
            out[size_t(i) * w + j] = uint32_t(s < 0 ? -s : s);
        }
    return out;
}

TEST(KoraFilterCalFast, MatchesDefinitionOnEveryShape) {
    std::mt19937 rng(3);
    const int32_t sharp[9] = {1, 4, 1, 4, -20, 4, 1, 4, 1};
    const int shapes[][2] = {{1, 1}, {2, 1},  {1, 5},   {2, 2},  {3, 3},
                             {5, 2}, {17, 9}, {40, 40}, {67, 33}};
    for (auto [w, h] : shapes)
        for (int trial = 0; trial < 3; ++trial) {
            int32_t k[9];
            for (int32_t &v : k) v = int32_t(rng() % 61) - 30;
            if (trial == 0) std::memcpy(k, sharp, sizeof(k));
            std::vector<uint8_t> src(size_t(w) * h);
            for (auto &p : src) p = uint8_t(rng());
            std::vector<uint32_t> out(src.size() + 1, 0xdeadbeef);
            ASSERT_EQ(kora_filter_cal_fast(out.data(), w, h, src.data(), k), 0);
            EXPECT_EQ(out.back(), 0xdeadbeefu);
            out.pop_back();
            ASSERT_EQ(out, filter_ref(src, w, h, k)) << w << "x" << h;
        }
}

TEST(KoraFilterCalFast, UniformIsZeroAndNullsFail) {
    // The weights add up to 4 + 16 - 20 = 0, so a uniform picture gives 0 everywhere, also at the
    // borders, where clamped taps read the same value.
    const int32_t sharp[9] = {1, 4, 1, 4, -20, 4, 1, 4, 1};
    std::vector<uint8_t> src(40 * 40, 173);
    std::vector<uint32_t> out(40 * 40, 7);
    ASSERT_EQ(kora_filter_cal_fast(out.data(), 40, 40, src.data(), sharp), 0);
    EXPECT_EQ(out, std::vector<uint32_t>(40 * 40, 0));
    EXPECT_EQ(kora_filter_cal_fast(nullptr, 40, 40, src.data(), sharp), -1);
    EXPECT_EQ(kora_filter_cal_fast(out.data(), 40, 40, nullptr, sharp), -1);
    EXPECT_EQ(kora_filter_cal_fast(out.data(), 40, 40, src.data(), nullptr), -1);
    // An empty picture is not an error: there is nothing to filter and the call succeeds.
    EXPECT_EQ(kora_filter_cal_fast(out.data(), 0, 40, src.data(), sharp), 0);
}

}  // namespace
