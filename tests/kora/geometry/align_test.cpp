#include <gtest/gtest.h>

#include <cmath>
#include <random>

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
    const double c = std::cos(deg * kPi / 180), s = std::sin(deg * kPi / 180);
    std::uniform_int_distribution<int> px(-1, 1);
    for (int i = 0; i < 5; ++i) {
        double x = scale * (c * in[i].x - s * in[i].y) + tx;
        double y = scale * (s * in[i].x + c * in[i].y) + ty;
        if (noise) {
            x += px(*noise);
            y += px(*noise);
        }
        out[i] = {uint16_t(x), uint16_t(y)};
    }
}

double fitted_angle(const float m[6]) { return std::atan2(m[3], m[0]) * 180 / kPi; }
double fitted_scale(const float m[6]) { return std::hypot(m[0], m[3]); }

TEST(Templates, InitialValuesAndPixels) {
    EXPECT_FLOAT_EQ(g_dst_flm_norm[0][0], 0.341916f);
    EXPECT_FLOAT_EQ(g_dst_flm_norm[4][1], 0.823251f);
    KORA_POINT_U16 p[5];
    template_112(p);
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
        {"30 degrees", 30, 2, 300, 200, {1.73f, -0.99f, 298.9f, 0.99f, 1.73f, 199.9f}, 0.02f},
    };
    for (const auto &c : cases) {
        KORA_POINT_U16 d[5], s[5];
        template_112(d);
        transform(d, c.deg, c.scale, c.tx, c.ty, s);
        float m[6];
        ASSERT_EQ(fcr_fit_similarity(s, d, m), 0) << c.name;
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(m[i], c.want[i], i == 2 || i == 5 ? 60 * c.tol : c.tol) << c.name << " " << i;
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
        transform(d, deg, 2, 600, 500, s);
        float m[6];
        ASSERT_EQ(fcr_fit_similarity(s, d, m), 0);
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
        transform(d, deg, scale, shift(rng), shift(rng), s, noisy ? &rng : nullptr);
        float m[6];
        ASSERT_EQ(fcr_fit_similarity(s, d, m), 0);
        ASSERT_NEAR(fitted_angle(m), deg, 0.5) << "trial " << trial << " scale " << scale;
        ASSERT_NEAR(fitted_scale(m) / scale, 1.0, 0.01) << "trial " << trial << " deg " << deg;
        // A similarity: b = -d and e = a.
        ASSERT_NEAR(m[1], -m[3], 1e-4 * scale);
        ASSERT_NEAR(m[4], m[0], 1e-4 * scale);
    }
}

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
