// Face alignment against OpenCV's similarity fit and warp on the same NV12
// frame, and the quality grading of one face (no peer; its 3 x 3 filter
// against OpenCV's).
//
// Every case is checked before timing (return codes, the same bytes under
// every SIMD target the CPU runs, the peer's output or a plain model as each
// label states); a failed check ends the program with status 1.  The cases
// on vector kernels also run with dispatch held to each other SIMD target
// ("<case>@<target>").
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#if KORA_BENCH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "image/bench_rows.h"
#include "kora/core/kora.h"
#include "kora/geometry/align_internal.h"

namespace {

using namespace bench_rows;

constexpr int kW = 1920, kH = 1080, kOut = 112;

// A textured frame, the 112 x 112 template and a face about 300 pixels
// wide turned by 20 degrees: the landmarks are the template scaled by 2.7,
// turned and shifted, truncated to whole pixels.
struct Scene {
    std::vector<uint8_t> frame, ours, ocv;
    KORA_POINT_U16 tmpl[5], lm[5];
    Scene() : frame(size_t(kW) * kH * 3 / 2), ours(size_t(kOut) * kOut * 3 / 2), ocv(ours.size()) {
        for (int y = 0; y < kH * 3 / 2; ++y)
            for (int x = 0; x < kW; ++x)
                frame[size_t(y) * kW + x] =
                    uint8_t(128 + 70 * sin(0.11 * x + 0.07 * y) + 40 * cos(0.05 * x - 0.13 * y));
        fcr_template_to_points(g_dst_flm_norm, kOut, kOut, tmpl);
        const double c = std::cos(0.349), s = std::sin(0.349), k = 2.7;
        for (int i = 0; i < 5; ++i) {
            lm[i].x = uint16_t(k * (c * tmpl[i].x - s * tmpl[i].y) + 800);
            lm[i].y = uint16_t(k * (s * tmpl[i].x + c * tmpl[i].y) + 300);
        }
    }
};

Scene &scene() {
    static Scene s;
    return s;
}

#if KORA_BENCH_OPENCV
std::vector<cv::Point2f> cv_points(const KORA_POINT_U16 *p) {
    std::vector<cv::Point2f> v;
    for (int i = 0; i < 5; ++i) v.emplace_back(p[i].x, p[i].y);
    return v;
}
#endif

void add_face_correction() {
    Scene &sc = scene();
    const std::string name = "face_correction_1920x1080_to_112x112";
    Call ours = [&sc] {
        KORA_IMAGE src{sc.frame.data(), kW, kW, kH}, dst{sc.ours.data(), kOut, kOut, kOut};
        return fcr_face_correction(&src, &dst, sc.lm, sc.tmpl);
    };
    require_same_on_every_target(name, ours, sc.ours.data(), sc.ours.size());
    // Ours against the warp its own fit names, in double precision.
    float m[6];
    BENCH_REQUIRE(fcr_fit_similarity(sc.lm, sc.tmpl, m) == 0, "%s: fit failed", name.c_str());
    const float mc[6] = {m[0], m[1], m[2] / 2, m[3], m[4], m[5] / 2};
    require_warp_model(name + " (luma)", sc.frame.data(), kW, kH, 1, sc.ours.data(), kOut, kOut, m);
    require_warp_model(name + " (chroma)", sc.frame.data() + size_t(kW) * kH, kW / 2, kH / 2, 2,
                       sc.ours.data() + kOut * kOut, kOut / 2, kOut / 2, mc);
    std::vector<Side> sides{{"ours",
                             ours,
                             " (5-point least-squares similarity, SVD; 10-bit warp of Y and UV); "
                             "within 1 of a double-precision warp of its matrix",
                             {sc.frame.data(), sc.ours.data()},
                             {sc.frame.size(), sc.ours.size()}}};
#if KORA_BENCH_OPENCV
    const std::vector<cv::Point2f> from = cv_points(sc.tmpl), to = cv_points(sc.lm);
    Call ocv = [&sc, from, to] {
        cv::Mat y(kH, kW, CV_8UC1, sc.frame.data());
        cv::Mat uv(kH / 2, kW / 2, CV_8UC2, sc.frame.data() + size_t(kW) * kH);
        cv::Mat oy(kOut, kOut, CV_8UC1, sc.ocv.data());
        cv::Mat ouv(kOut / 2, kOut / 2, CV_8UC2, sc.ocv.data() + size_t(kOut) * kOut);
        cv::Mat m = cv::estimateAffinePartial2D(from, to);
        if (m.empty()) return -1;
        cv::warpAffine(y, oy, m, oy.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::Mat mc = m.clone();
        mc.at<double>(0, 2) /= 2;
        mc.at<double>(1, 2) /= 2;
        cv::warpAffine(uv, ouv, mc, ouv.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(128, 128));
        return 0;
    };
    BENCH_REQUIRE(ocv() == 0, "%s: OpenCV failed", name.c_str());
    // The landmarks are the template turned, scaled and shifted (up to the
    // truncation to whole pixels), so both fits find nearly the same map;
    // OpenCV warps with 5-bit positions.
    const cv::Mat cm = cv::estimateAffinePartial2D(from, to);
    for (int i = 0; i < 6; ++i) {
        const double e = std::fabs(cm.at<double>(i / 3, i % 3) - m[i]);
        BENCH_REQUIRE(e <= (i % 3 == 2 ? 0.5 : 0.005), "%s: matrix element %d: ours %g, OpenCV %g",
                      name.c_str(), i, m[i], cm.at<double>(i / 3, i % 3));
    }
    require_close(name + " vs OpenCV", sc.ours.data(), sc.ocv.data(), sc.ours.size(), 4, 0.9);
    sides.push_back({"opencv",
                     ocv,
                     "estimateAffinePartial2D (default RANSAC, then refined on the inliers) and "
                     "warpAffine INTER_LINEAR | WARP_INVERSE_MAP on Y and UV: matrix within "
                     "0.005 (0.5 pixel for the shift), output within 4",
                     {sc.frame.data(), sc.ocv.data()},
                     {sc.frame.size(), sc.ocv.size()}});
#endif
    register_case(name, sides, false, true, "fcr_face_correction");
}

// The fit alone (scalar code; no per-target rows).
void add_fit() {
    Scene &sc = scene();
    static float m[6];
    Call ours = [&sc] { return fcr_fit_similarity(sc.lm, sc.tmpl, m); };
    BENCH_REQUIRE(ours() == 0, "similarity_fit: failed");
    std::vector<Side> sides{
        {"ours", ours, " (fcr_fit_similarity: 5-point least squares through a 2 x 2 SVD)", {}, {}}};
#if KORA_BENCH_OPENCV
    const std::vector<cv::Point2f> from = cv_points(sc.tmpl), to = cv_points(sc.lm);
    Call ocv = [from, to] { return cv::estimateAffinePartial2D(from, to).empty() ? -1 : 0; };
    BENCH_REQUIRE(ocv() == 0, "similarity_fit: OpenCV failed");
    sides.push_back({"opencv",
                     ocv,
                     "estimateAffinePartial2D with its defaults: RANSAC over minimal samples, "
                     "then least squares on the inliers (more work than a plain fit; the matrix "
                     "is checked against ours in face_correction)",
                     {},
                     {}});
#endif
    register_case("similarity_fit", sides, false, false, "fcr_fit_similarity");
}

// The grading of one face, luma and RGB (the RGB path converts to luma
// first); no peer.  Checked: 0 and the same grades on every target.
void add_iqa(bool luma) {
    Scene &sc = scene();
    static std::vector<uint8_t> rgb;
    if (!luma && rgb.empty()) {
        rgb.resize(size_t(kW) * kH * 3);
        for (size_t i = 0; i < size_t(kW) * kH; ++i)
            for (int c = 0; c < 3; ++c) rgb[3 * i + c] = uint8_t(sc.frame[i] + 40 * c);
    }
    static KORA_FACE_QUALITY q[2];
    KORA_FACE_QUALITY *out = &q[luma ? 0 : 1];
    const uint8_t *data = luma ? sc.frame.data() : rgb.data();
    Call ours = [&sc, data, luma, out] {
        KORA_POINT_U16 lm[5];
        memcpy(lm, sc.lm, sizeof lm);
        const float angles[3] = {12, -5, 3};
        return kora_iqa(data, luma ? 1 : 0, 300, 345, kW, kH, lm, angles, out);
    };
    const std::string name = luma ? "kora_iqa_face_luma" : "kora_iqa_face_rgb";
    require_same_on_every_target(name, ours, reinterpret_cast<uint8_t *>(out), sizeof *out);
    std::vector<Side> sides{
        {"ours", ours, " (crop, 40 x 40 patch, 3 x 3 filter, grades; no peer)", {}, {}}};
    register_case(name, sides, false, true, "kora_iqa");
}

// The 3 x 3 filter of the grading on a 40 x 40 patch.
void add_filter() {
    static std::vector<uint8_t> patch(40 * 40);
    static std::vector<uint32_t> ours(40 * 40);
    std::mt19937 rng(5);
    for (auto &b : patch) b = uint8_t(rng());
    static const int32_t k[9] = {1, 4, 1, 4, -20, 4, 1, 4, 1};
    Call run = [] { return kora_filter_cal_fast(ours.data(), 40, 40, patch.data(), k); };
    require_same_on_every_target("iqa_filter_40x40", run, reinterpret_cast<uint8_t *>(ours.data()),
                                 ours.size() * 4);
    // The model: |sum| over edge-replicated taps.
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j) {
            int s = 0;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    s += k[3 * a + b] * patch[std::min(std::max(i + a - 1, 0), 39) * 40 +
                                              std::min(std::max(j + b - 1, 0), 39)];
            BENCH_REQUIRE(ours[i * 40 + j] == uint32_t(std::abs(s)),
                          "iqa_filter_40x40: (%d, %d) is %u, not %d", i, j, ours[i * 40 + j],
                          std::abs(s));
        }
    std::vector<Side> sides{
        {"ours", run, " (int32 responses, edges replicated); equal to the plain sum", {}, {}}};
#if KORA_BENCH_OPENCV
    static cv::Mat resp;
    Call ocv = [] {
        cv::Mat src(40, 40, CV_8UC1, patch.data()), kern(3, 3, CV_32F), r;
        for (int i = 0; i < 9; ++i) kern.at<float>(i / 3, i % 3) = float(k[i]);
        cv::filter2D(src, r, CV_16S, kern, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        resp = cv::abs(r);
        return 0;
    };
    BENCH_REQUIRE(ocv() == 0, "iqa_filter_40x40: OpenCV failed");
    for (int i = 0; i < 1600; ++i)
        BENCH_REQUIRE(uint32_t(resp.at<int16_t>(i / 40, i % 40)) == ours[i],
                      "iqa_filter_40x40: OpenCV's response %d differs", i);
    sides.push_back({"opencv",
                     ocv,
                     "cv::filter2D to 16-bit with BORDER_REPLICATE, then cv::abs (the kernel "
                     "built each call as a float matrix); equal to ours",
                     {},
                     {}});
#endif
    register_case("iqa_filter_40x40", sides, false, true, "kora_filter_cal_fast");
}

}  // namespace

int main(int argc, char **argv) {
#if KORA_BENCH_OPENCV
    cv::setNumThreads(0);
#endif
    add_face_correction();
    add_fit();
    add_iqa(true);
    add_iqa(false);
    add_filter();
    return bench::run(argc, argv,
                      "A textured 1920 x 1080 NV12 frame with one face about 300 pixels wide, "
                      "turned by 20 degrees, aligned to the 112 x 112 template; the grading of "
                      "that face. Cases named @<target> hold our dispatch to that SIMD target.");
}
