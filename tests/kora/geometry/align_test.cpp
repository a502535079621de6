#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kora/core/kora.h"
#include "kora/geometry/align_internal.h"
#include "support/msg_capture.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

void template_112(KORA_POINT_U16 out[5]) { fcr_template_to_points(g_dst_flm_norm, 112, 112, out); }

// Points of the template turned by `deg` about the output origin, scaled and
// shifted, truncated to whole pixels as landmarks are.
void transform(const KORA_POINT_U16 in[5], double deg, double scale, double tx, double ty,
               KORA_POINT_U16 out[5], std::mt19937 *noise = nullptr) {
    // With 0 degrees, scale 2 and shift (300, 200), the template point (38, 51) becomes (376,
    // 302).
    const double c = std::cos(deg * kPi / 180), s = std::sin(deg * kPi / 180);
    // Noise moves each coordinate by -1, 0 or 1 before the truncation.
    std::uniform_int_distribution<int> px(-1, 1);
    for (int i = 0; i < 5; ++i) {
        double x = scale * (c * in[i].x - s * in[i].y) + tx;
        double y = scale * (s * in[i].x + c * in[i].y) + ty;
        if (noise) {
            x += px(*noise);
            y += px(*noise);
        }
        // The casts need coordinates from 0 to 65535, so callers choose shifts that keep each
        // turned point in that range.
        out[i] = {uint16_t(x), uint16_t(y)};
    }
}

// The matrix is two rows of three: m[0] is scale * cos and m[3] is scale * sin. The scale cancels
// in atan2, and hypot removes the angle.
double fitted_angle(const float m[6]) { return std::atan2(m[3], m[0]) * 180 / kPi; }
double fitted_scale(const float m[6]) { return std::hypot(m[0], m[3]); }

TEST(Templates, InitialValuesAndPixels) {
    EXPECT_FLOAT_EQ(g_dst_flm_norm[0][0], 0.341916f);
    EXPECT_FLOAT_EQ(g_dst_flm_norm[4][1], 0.823251f);
    KORA_POINT_U16 p[5];
    template_112(p);
    // Products are cut, not rounded: 112 * 0.823251 = 92.2 gives 92.
    const KORA_POINT_U16 want[5] = {{38, 51}, {73, 51}, {56, 71}, {41, 92}, {70, 92}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p[i].x, want[i].x) << i;
        EXPECT_EQ(p[i].y, want[i].y) << i;
    }
    // The detector's template keeps nose and mouth heights, widens the rest.
    EXPECT_EQ(fd_lm_dst_norm[2][0], g_dst_flm_norm[2][0]);
    EXPECT_EQ(fd_lm_dst_norm[3][1], g_dst_flm_norm[3][1]);
    EXPECT_LT(fd_lm_dst_norm[0][0], g_dst_flm_norm[0][0]);
    EXPECT_LT(fd_lm_dst_norm[0][1], g_dst_flm_norm[0][1]);
}

// A transform to apply to the template and the matrix the fit must then return, row by row with
// the shifts at indexes 2 and 5.
struct FitCase {
    const char *name;
    double deg, scale, tx, ty;
    float want[6];
    float tol;
};

TEST(SimilarityFit, WorkedMatrices) {
    const FitCase cases[] = {
        {"identity", 0, 1, 0, 0, {1, 0, 0, 0, 1, 0}, 1e-4f},
        {"x2 + shift", 0, 2, 300, 200, {2, 0, 300, 0, 2, 200}, 1e-3f},
        {"30 degrees", 30, 2, 300, 200, {1.733f, -0.992f, 298.9f, 0.992f, 1.733f, 199.9f}, 0.002f},
    };
    for (const auto &c : cases) {
        KORA_POINT_U16 d[5], s[5];
        template_112(d);
        transform(d, c.deg, c.scale, c.tx, c.ty, s);
        float m[6];
        ASSERT_EQ(fcr_fit_similarity(s, d, m), 0) << c.name;
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(m[i], c.want[i], i == 2 || i == 5 ? 50 * c.tol : c.tol)
                << c.name << " " << i;
    }
    KORA_POINT_U16 d[5], s[5];
    template_112(d);
    transform(d, 30, 2, 300, 200, s);
    float m[6];
    ASSERT_EQ(fcr_fit_similarity(s, d, m), 0);
    EXPECT_NEAR(fitted_angle(m), 30.0, 0.5);
}

// Beyond a quarter turn the fit folds back to about 180 - |t| with t's sign
// (135 degrees comes out as 45), and the first matrix element is never
// negative.
TEST(SimilarityFit, FoldsBeyondQuarterTurn) {
    KORA_POINT_U16 d[5], s[5];
    template_112(d);
    for (double deg : {135.0, -135.0, 100.0, -170.0}) {
        // The shift (600, 500) keeps the points positive even when the turn throws them to the far
        // side of the origin.
        transform(d, deg, 2, 600, 500, s);
        float m[6];
        ASSERT_EQ(fcr_fit_similarity(s, d, m), 0);
        // -170 degrees must come out as -10, and 100 as 80.
        const double want = (deg > 0 ? 1 : -1) * (180 - std::fabs(deg));
        EXPECT_NEAR(fitted_angle(m), want, 2.0) << deg;
        EXPECT_GE(m[0], 0.0f) << deg;
    }
}

// Landmarks made from the template by random similarity transforms give the
// rotation back within half a degree and the scale within one per cent,
// with whole-pixel truncation and with one pixel of noise on top.
TEST(SimilarityFit, RecoversRandomSimilarities) {
    std::mt19937 rng(42);
    // A large output image, so that one pixel of noise is a small part of
    // the landmarks' spread even at the smallest scale; the shift keeps
    // every turned point inside the 16-bit frame coordinates.
    std::uniform_real_distribution<double> ang(-80, 80), lscale(std::log(0.5), std::log(4.0)),
        shift(8000, 20000);
    KORA_POINT_U16 d[5];
    fcr_template_to_points(g_dst_flm_norm, 2048, 2048, d);
    for (int trial = 0; trial < 2000; ++trial) {
        const bool noisy = trial % 2;
        const double deg = ang(rng), scale = std::exp(lscale(rng));
        KORA_POINT_U16 s[5];
        // Odd trials draw their noise from the same seeded generator, so the whole sequence
        // depends on the one seed.
        transform(d, deg, scale, shift(rng), shift(rng), s, noisy ? &rng : nullptr);
        float m[6];
        ASSERT_EQ(fcr_fit_similarity(s, d, m), 0);
        ASSERT_NEAR(fitted_angle(m), deg, 0.5) << "trial " << trial << " scale " << scale;
        ASSERT_NEAR(fitted_scale(m) / scale, 1.0, 0.01) << "trial " << trial << " deg " << deg;
        // A similarity: b = -d and e = a.
        ASSERT_NEAR(m[1], -m[3], 1e-4 * scale);
        // Matrix elements grow with the scale, so the allowed difference does too.
        ASSERT_NEAR(m[4], m[0], 1e-4 * scale);
    }
}

// Either point set without any spread is refused, and the matrix keeps its old contents. The
// message carries the name of fcr_face_correction although the fit is called directly.
TEST(SimilarityFit, CoincidentPointsAreRefused) {
    MsgCapture cap;
    KORA_POINT_U16 d[5], same[5];
    template_112(d);
    for (auto &p : same) p = {40, 40};
    float m[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(fcr_fit_similarity(same, d, m), -1);
    EXPECT_EQ(fcr_fit_similarity(d, same, m), -1);
    EXPECT_EQ(m[0], 9.0f);
    EXPECT_EQ(cap.count("landmarks or template points all coincide.", 3, "fcr_face_correction"), 2);
}

}  // namespace

namespace {

// An NV12 frame with its own buffer.
struct Frame {
    // Declared before img, whose data points into it: a Frame must not be copied, nor buf resized,
    // or that pointer refers to the wrong storage.
    std::vector<uint8_t> buf;
    KORA_IMAGE img;
    Frame(uint32_t w, uint32_t h, uint32_t stride)
        : buf(size_t(stride) * (even_up(h) + h / 2)), img{nullptr, stride, w, h} {
        img.data = buf.data();
    }
    uint8_t &y(uint32_t x, uint32_t r) { return buf[size_t(r) * img.stride + x]; }
    // x and r count chroma pairs, one for 2x2 luma pixels, and c picks the byte of the pair. The
    // plane starts after an even number of luma rows: with stride 70 and height 48, uv(3, 2, 1) is
    // byte 3360 + 140 + 7 = 3507.
    uint8_t &uv(uint32_t x, uint32_t r, int c) {
        return buf[size_t(img.stride) * even_up(img.height) + size_t(r) * img.stride + 2 * x + c];
    }
    void randomize(unsigned seed) {
        std::mt19937 rng(seed);
        for (auto &b : buf) b = uint8_t(rng());
    }
};

TEST(FaceCorrection, IdentityCutsTheTopLeft) {
    // The source stride of 70 exceeds the width of 64, so code that steps rows by the width would
    // fail here.
    Frame src(64, 48, 70), dst(32, 32, 32);
    src.randomize(1);
    KORA_POINT_U16 t[5];
    fcr_template_to_points(g_dst_flm_norm, 32, 32, t);
    ASSERT_EQ(fcr_face_correction(&src.img, &dst.img, t, t), 0);
    for (uint32_t r = 0; r < 32; ++r)
        for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(dst.y(x, r), src.y(x, r)) << x << "," << r;
    for (uint32_t r = 0; r < 16; ++r)
        for (uint32_t x = 0; x < 16; ++x)
            for (int c = 0; c < 2; ++c) ASSERT_EQ(dst.uv(x, r, c), src.uv(x, r, c));
}

TEST(FaceCorrection, ScaleAndShiftSamplesTheFrame) {
    Frame src(1920, 1080, 1920), dst(112, 112, 112);
    src.randomize(2);
    KORA_POINT_U16 t[5], s[5];
    template_112(t);
    transform(t, 0, 2, 300, 200, s);
    ASSERT_EQ(fcr_face_correction(&src.img, &dst.img, s, t), 0);
    // Output pixels map to whole frame pixels, so equality can be exact. The last one, (111, 111),
    // reads (522, 422), well inside the frame.
    for (uint32_t r = 0; r < 112; ++r)
        for (uint32_t x = 0; x < 112; ++x)
            ASSERT_EQ(dst.y(x, r), src.y(2 * x + 300, 2 * r + 200)) << x << "," << r;
}

TEST(FaceCorrection, OutsideTheFrameIsBlack) {
    Frame src(200, 200, 200), dst(112, 112, 112);
    src.randomize(3);
    KORA_POINT_U16 t[5], s[5];
    template_112(t);
    transform(t, 0, 1, -30, -30, s);  // the face sits near the frame's corner
    ASSERT_EQ(fcr_face_correction(&src.img, &dst.img, s, t), 0);
    // Output (x, y) reads frame (x - 30, y - 30). (0, 0) is outside on both axes, (10, 80) only on
    // the left, and (60, 70) reads (30, 40) inside. Black is luma 0 with both chroma bytes at 128.
    EXPECT_EQ(dst.y(0, 0), 0);
    EXPECT_EQ(dst.y(10, 80), 0);
    EXPECT_EQ(dst.uv(0, 0, 0), 128);
    EXPECT_EQ(dst.uv(0, 0, 1), 128);
    EXPECT_EQ(dst.y(60, 70), src.y(30, 40));
}

// A frame with a bright dot on each landmark of a turned, scaled face: in
// the aligned output the dots sit on the template.
TEST(FaceCorrection, DotsLandOnTheTemplate) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> ang(-80, 80), scale(1.5, 4.0);
    KORA_POINT_U16 t[5];
    template_112(t);
    for (int trial = 0; trial < 8; ++trial) {
        Frame src(1920, 1080, 1920), dst(112, 112, 112);
        std::fill(src.buf.begin(), src.buf.end(), uint8_t(0));
        KORA_POINT_U16 s[5];
        const double k = scale(rng);
        transform(t, ang(rng), k, 900, 300, s);
        // Dots grow with the scale so that they stay about three pixels wide in the output: scale
        // 2 gives a radius of 3, a 7x7 square in the frame.
        const int rad = int(k * 1.5);
        for (auto p : s)
            for (int dy = -rad; dy <= rad; ++dy)
                for (int dx = -rad; dx <= rad; ++dx) src.y(p.x + dx, p.y + dy) = 255;
        ASSERT_EQ(fcr_face_correction(&src.img, &dst.img, s, t), 0);
        for (int i = 0; i < 5; ++i) {
            // Brightness-weighted centre of an 11x11 window. Template points lie far enough apart
            // that a window holds one dot, and the black background adds no weight.
            double sx = 0, sy = 0, sw = 0;
            for (int r = t[i].y - 5; r <= t[i].y + 5; ++r)
                for (int x = t[i].x - 5; x <= t[i].x + 5; ++x) {
                    const double v = dst.y(x, r);
                    sx += v * x;
                    sy += v * r;
                    sw += v;
                }
            // Without any bright pixel the centre would be a division by zero.
            ASSERT_GT(sw, 0) << trial << " " << i;
            EXPECT_NEAR(sx / sw, t[i].x, 1.0) << trial << " " << i;
            EXPECT_NEAR(sy / sw, t[i].y, 1.0) << trial << " " << i;
        }
    }
}

TEST(FaceCorrection, FailuresLeaveTheOutputAlone) {
    MsgCapture cap;
    Frame src(64, 48, 64), dst(32, 32, 32);
    src.randomize(4);
    std::fill(dst.buf.begin(), dst.buf.end(), uint8_t(0x77));
    KORA_POINT_U16 t[5], same[5];
    fcr_template_to_points(g_dst_flm_norm, 32, 32, t);
    for (auto &p : same) p = {20, 20};
    KORA_IMAGE no_data = dst.img;
    no_data.data = nullptr;
    EXPECT_EQ(fcr_face_correction(nullptr, &dst.img, t, t), -1);
    EXPECT_EQ(fcr_face_correction(&src.img, nullptr, t, t), -1);
    EXPECT_EQ(fcr_face_correction(&no_data, &dst.img, t, t), -1);
    EXPECT_EQ(fcr_face_correction(&src.img, &no_data, t, t), -1);
    EXPECT_EQ(fcr_face_correction(&src.img, &dst.img, nullptr, t), -1);
    EXPECT_EQ(fcr_face_correction(&src.img, &dst.img, t, nullptr), -1);
    // Null arguments fail silently; coincident landmarks also return -1 but log one message.
    EXPECT_TRUE(cap.texts().empty());
    EXPECT_EQ(fcr_face_correction(&src.img, &dst.img, same, t), -1);
    EXPECT_EQ(cap.texts().size(), 1u);
    for (auto b : dst.buf) ASSERT_EQ(b, 0x77);
}

// The host may rewrite the template; alignment follows it.
TEST(FaceCorrection, TemplateIsWritable) {
    float saved[5][2];
    std::memcpy(saved, g_dst_flm_norm, sizeof(saved));
    for (auto &p : g_dst_flm_norm) p[0] += 0.1f;
    KORA_POINT_U16 t[5];
    fcr_template_to_points(g_dst_flm_norm, 112, 112, t);
    // Restored before the check, so a failed expectation cannot leave later tests with a shifted
    // template. t already holds the result: 112 * 0.441916 = 49.49, so 49 where the untouched
    // template gives 38.
    std::memcpy(g_dst_flm_norm, saved, sizeof(saved));
    EXPECT_EQ(t[0].x, uint16_t(uint32_t(112.0f * (0.341916f + 0.1f))));
}

}  // namespace
