// Face alignment against OpenCV's similarity fit and warp on the same NV12
// frame, and the quality grading of one face.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "kora/core/kora.h"
#include "kora/geometry/align_internal.h"

namespace {

constexpr int kW = 1920, kH = 1080, kOut = 112;

struct Scene {
    std::vector<uint8_t> frame, out;
    KORA_POINT_U16 tmpl[5], lm[5];
    std::vector<cv::Point2f> cv_tmpl, cv_lm;  // the same points for OpenCV
    Scene() : frame(size_t(kW) * kH * 3 / 2), out(size_t(kOut) * kOut * 3 / 2) {
        std::mt19937 rng(11);
        for (auto &b : frame) b = uint8_t(rng());
        for (int i = 0; i < 5; ++i) {
            tmpl[i].x = uint16_t(uint32_t(float(kOut) * g_dst_flm_norm[i][0]));
            tmpl[i].y = uint16_t(uint32_t(float(kOut) * g_dst_flm_norm[i][1]));
        }
        // A face about 300 pixels wide, turned by 20 degrees.
        const double c = std::cos(0.349), s = std::sin(0.349), k = 2.7;
        for (int i = 0; i < 5; ++i) {
            lm[i].x = uint16_t(k * (c * tmpl[i].x - s * tmpl[i].y) + 800);
            lm[i].y = uint16_t(k * (s * tmpl[i].x + c * tmpl[i].y) + 300);
            cv_tmpl.emplace_back(tmpl[i].x, tmpl[i].y);
            cv_lm.emplace_back(lm[i].x, lm[i].y);
        }
    }
};

Scene &scene() {
    static Scene s;
    return s;
}

void BM_face_correction_ours(benchmark::State &st) {
    Scene &sc = scene();
    KORA_IMAGE src{sc.frame.data(), kW, kW, kH}, dst{sc.out.data(), kOut, kOut, kOut};
    for (auto _ : st) {
        if (fcr_face_correction(&src, &dst, sc.lm, sc.tmpl) != 0) st.SkipWithError("failed");
        benchmark::DoNotOptimize(sc.out.data());
        benchmark::ClobberMemory();
    }
}

void BM_face_correction_opencv(benchmark::State &st) {
    cv::setNumThreads(0);
    Scene &sc = scene();
    cv::Mat y(kH, kW, CV_8UC1, sc.frame.data());
    cv::Mat uv(kH / 2, kW / 2, CV_8UC2, sc.frame.data() + size_t(kW) * kH);
    cv::Mat oy(kOut, kOut, CV_8UC1, sc.out.data());
    cv::Mat ouv(kOut / 2, kOut / 2, CV_8UC2, sc.out.data() + size_t(kOut) * kOut);
    const std::vector<cv::Point2f> &from = sc.cv_tmpl, &to = sc.cv_lm;
    for (auto _ : st) {
        cv::Mat m = cv::estimateAffinePartial2D(from, to);
        cv::warpAffine(y, oy, m, oy.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::Mat mc = m.clone();
        mc.at<double>(0, 2) /= 2;
        mc.at<double>(1, 2) /= 2;
        cv::warpAffine(uv, ouv, mc, ouv.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(128, 128));
        benchmark::DoNotOptimize(sc.out.data());
        benchmark::ClobberMemory();
    }
}

// The fit alone: five points, least squares, against OpenCV's robust fit of
// the same model with its default settings.
void BM_fit_ours(benchmark::State &st) {
    Scene &sc = scene();
    float m[6];
    for (auto _ : st) {
        if (fcr_fit_similarity(sc.lm, sc.tmpl, m) != 0) st.SkipWithError("failed");
        benchmark::DoNotOptimize(m);
    }
}

void BM_fit_opencv(benchmark::State &st) {
    cv::setNumThreads(0);
    Scene &sc = scene();
    const std::vector<cv::Point2f> &from = sc.cv_tmpl, &to = sc.cv_lm;
    for (auto _ : st) {
        cv::Mat m = cv::estimateAffinePartial2D(from, to);
        benchmark::DoNotOptimize(m.data);
    }
}

// One face of a 1920 x 1080 luma frame, as the recognition task grades it.
void BM_iqa_ours(benchmark::State &st) {
    Scene &sc = scene();
    const float angles[3] = {12, -5, 3};
    KORA_FACE_QUALITY q;
    for (auto _ : st) {
        KORA_POINT_U16 lm[5];
        for (int i = 0; i < 5; ++i) lm[i] = sc.lm[i];
        if (kora_iqa(sc.frame.data(), 1, 300, 345, kW, kH, lm, angles, &q) != 0)
            st.SkipWithError("failed");
        benchmark::DoNotOptimize(q);
    }
}

}  // namespace

BENCHMARK(BM_face_correction_ours)->Name("face_correction_112/ours");
BENCHMARK(BM_face_correction_opencv)->Name("face_correction_112/opencv");
BENCHMARK(BM_fit_ours)->Name("similarity_fit/ours");
BENCHMARK(BM_fit_opencv)->Name("similarity_fit/opencv");
BENCHMARK(BM_iqa_ours)->Name("kora_iqa_face/ours");

BENCHMARK_MAIN();
