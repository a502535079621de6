// Single-threaded timings of the image primitives beside libyuv and OpenCV
// doing the same job on the same frames.  The peers are not bit-exact with
// us (other rounding, other weights); they do the same amount of work.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>

#include <array>
#include <random>
#include <vector>

#include <libyuv.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "kora/core/kora.h"

namespace {

struct Frame {
    int w, h, stride;
    std::vector<uint8_t> bytes;
    Frame(int w_, int h_, int bpp = 1, bool nv12 = true)
        : w(w_), h(h_), stride(w_ * bpp), bytes((size_t)w_ * bpp * (h_ + (nv12 ? h_ / 2 : 0)) + 64) {
        std::mt19937 rng((unsigned)(w_ * 31 + h_));
        for (auto &b : bytes) b = (uint8_t)rng();
    }
    uint8_t *y() { return bytes.data(); }
    uint8_t *uv() { return bytes.data() + (size_t)stride * h; }
    KORA_IMAGE img() { return KORA_IMAGE{bytes.data(), (uint32_t)stride, (uint32_t)w, (uint32_t)h}; }
    cv::Mat plane() { return cv::Mat(h, w, CV_8UC1, y(), stride); }
    cv::Mat chroma() { return cv::Mat(h / 2, w / 2, CV_8UC2, uv(), stride); }
    cv::Mat rgba() { return cv::Mat(h, w, CV_8UC4, y(), stride); }
};

// ---- NV12 bilinear ------------------------------------------------------------

template <int SW, int SH, int DW, int DH>
void BM_nv12_bl_ours(benchmark::State &st) {
    Frame s(SW, SH), d(DW, DH);
    KORA_IMAGE si = s.img(), di = d.img();
    for (auto _ : st) {
        img_resize_bl(&si, &di);
        benchmark::ClobberMemory();
    }
}
template <int SW, int SH, int DW, int DH>
void BM_nv12_bl_libyuv(benchmark::State &st) {
    Frame s(SW, SH), d(DW, DH);
    for (auto _ : st) {
        libyuv::NV12Scale(s.y(), s.stride, s.uv(), s.stride, SW, SH, d.y(), d.stride, d.uv(),
                          d.stride, DW, DH, libyuv::kFilterBilinear);
        benchmark::ClobberMemory();
    }
}
template <int SW, int SH, int DW, int DH>
void BM_nv12_bl_opencv(benchmark::State &st) {
    Frame s(SW, SH), d(DW, DH);
    cv::Mat sy = s.plane(), suv = s.chroma(), dy = d.plane(), duv = d.chroma();
    for (auto _ : st) {
        cv::resize(sy, dy, dy.size(), 0, 0, cv::INTER_LINEAR);
        cv::resize(suv, duv, duv.size(), 0, 0, cv::INTER_LINEAR);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_nv12_bl_ours<1920, 1080, 640, 360>)->Name("nv12_bilinear_1080p_to_360p/ours");
BENCHMARK(BM_nv12_bl_libyuv<1920, 1080, 640, 360>)->Name("nv12_bilinear_1080p_to_360p/libyuv");
BENCHMARK(BM_nv12_bl_opencv<1920, 1080, 640, 360>)->Name("nv12_bilinear_1080p_to_360p/opencv");
BENCHMARK(BM_nv12_bl_ours<640, 360, 1920, 1080>)->Name("nv12_bilinear_360p_to_1080p/ours");
BENCHMARK(BM_nv12_bl_libyuv<640, 360, 1920, 1080>)->Name("nv12_bilinear_360p_to_1080p/libyuv");
BENCHMARK(BM_nv12_bl_opencv<640, 360, 1920, 1080>)->Name("nv12_bilinear_360p_to_1080p/opencv");

// ---- NV12 nearest ----------------------------------------------------------------

void BM_nv12_nn_ours(benchmark::State &st) {
    Frame s(1920, 1080), d(416, 416);
    KORA_IMAGE si = s.img(), di = d.img();
    for (auto _ : st) {
        img_resize_nn(&si, &di);
        benchmark::ClobberMemory();
    }
}
void BM_nv12_nn_libyuv(benchmark::State &st) {
    Frame s(1920, 1080), d(416, 416);
    for (auto _ : st) {
        libyuv::NV12Scale(s.y(), s.stride, s.uv(), s.stride, 1920, 1080, d.y(), d.stride, d.uv(),
                          d.stride, 416, 416, libyuv::kFilterNone);
        benchmark::ClobberMemory();
    }
}
void BM_nv12_nn_opencv(benchmark::State &st) {
    Frame s(1920, 1080), d(416, 416);
    cv::Mat sy = s.plane(), suv = s.chroma(), dy = d.plane(), duv = d.chroma();
    for (auto _ : st) {
        cv::resize(sy, dy, dy.size(), 0, 0, cv::INTER_NEAREST);
        cv::resize(suv, duv, duv.size(), 0, 0, cv::INTER_NEAREST);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_nv12_nn_ours)->Name("nv12_nearest_1080p_to_416/ours");
BENCHMARK(BM_nv12_nn_libyuv)->Name("nv12_nearest_1080p_to_416/libyuv");
BENCHMARK(BM_nv12_nn_opencv)->Name("nv12_nearest_1080p_to_416/opencv");

// ---- NV12 quarter turn -------------------------------------------------------------

void BM_rot_ours(benchmark::State &st) {
    Frame s(1920, 1080), d(1080, 1920);
    KORA_IMAGE si = s.img(), di = d.img();
    for (auto _ : st) {
        rotate_img(&si, &di, KORA_ROTATE_90);
        benchmark::ClobberMemory();
    }
}
// libyuv has no NV12-to-NV12 turn; its nearest job turns luma and splits the
// chroma pairs into two turned planes (I420 output).
void BM_rot_libyuv(benchmark::State &st) {
    Frame s(1920, 1080);
    std::vector<uint8_t> y(1080 * 1920), u(540 * 960), v(540 * 960);
    for (auto _ : st) {
        libyuv::NV12ToI420Rotate(s.y(), s.stride, s.uv(), s.stride, y.data(), 1080, u.data(), 540,
                                 v.data(), 540, 1920, 1080, libyuv::kRotate270);
        benchmark::ClobberMemory();
    }
}
void BM_rot_opencv(benchmark::State &st) {
    Frame s(1920, 1080), d(1080, 1920);
    cv::Mat sy = s.plane(), suv = s.chroma(), dy = d.plane(), duv = d.chroma();
    for (auto _ : st) {
        cv::rotate(sy, dy, cv::ROTATE_90_COUNTERCLOCKWISE);
        cv::rotate(suv, duv, cv::ROTATE_90_COUNTERCLOCKWISE);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_rot_ours)->Name("nv12_quarter_turn_1080p/ours");
BENCHMARK(BM_rot_libyuv)->Name("nv12_quarter_turn_1080p/libyuv");
BENCHMARK(BM_rot_opencv)->Name("nv12_quarter_turn_1080p/opencv");

// ---- affine warp ------------------------------------------------------------------------

// A face-alignment-like map: rotation by 0.3 rad and scale, so that the
// destination samples a region well inside the frame.
template <int D>
std::array<float, 6> warp_matrix() {
    const float s = 300.f / D, a = 0.3f;
    const float c = s * cosf(a), n = s * sinf(a);
    return {c, -n, 960.f - (c * D / 2 - n * D / 2), n, c, 540.f - (n * D / 2 + c * D / 2)};
}

template <int D>
void BM_warp_ours(benchmark::State &st) {
    Frame s(1920, 1080), d(D, D);
    KORA_IMAGE si = s.img(), di = d.img();
    const auto m = warp_matrix<D>();
    for (auto _ : st) {
        warpaffine_bilinear_yuv420sp(&si, &di, m.data(), KORA_BORDER_CONSTANT, 0x808000);
        benchmark::ClobberMemory();
    }
}
template <int D>
void BM_warp_opencv(benchmark::State &st) {
    Frame s(1920, 1080), d(D, D);
    cv::Mat sy = s.plane(), suv = s.chroma(), dy = d.plane(), duv = d.chroma();
    const auto m = warp_matrix<D>();
    cv::Mat my = (cv::Mat_<float>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5]);
    cv::Mat muv = (cv::Mat_<float>(2, 3) << m[0], m[1], m[2] / 2, m[3], m[4], m[5] / 2);
    for (auto _ : st) {
        cv::warpAffine(sy, dy, my, dy.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::warpAffine(suv, duv, muv, duv.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(128, 128));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_warp_ours<112>)->Name("nv12_affine_warp_to_112/ours");
BENCHMARK(BM_warp_opencv<112>)->Name("nv12_affine_warp_to_112/opencv");
BENCHMARK(BM_warp_ours<640>)->Name("nv12_affine_warp_to_640/ours");
BENCHMARK(BM_warp_opencv<640>)->Name("nv12_affine_warp_to_640/opencv");

// ---- RGBA bilinear ----------------------------------------------------------------------

void BM_rgba_ours(benchmark::State &st) {
    Frame s(1280, 720, 4, false), d(640, 360, 4, false);
    KORA_IMAGE si = s.img(), di = d.img();
    for (auto _ : st) {
        img_resize_bl_rgba(&si, &di);
        benchmark::ClobberMemory();
    }
}
void BM_rgba_libyuv(benchmark::State &st) {
    Frame s(1280, 720, 4, false), d(640, 360, 4, false);
    for (auto _ : st) {
        libyuv::ARGBScale(s.y(), s.stride, 1280, 720, d.y(), d.stride, 640, 360,
                          libyuv::kFilterBilinear);
        benchmark::ClobberMemory();
    }
}
void BM_rgba_opencv(benchmark::State &st) {
    Frame s(1280, 720, 4, false), d(640, 360, 4, false);
    cv::Mat sm = s.rgba(), dm = d.rgba();
    for (auto _ : st) {
        cv::resize(sm, dm, dm.size(), 0, 0, cv::INTER_LINEAR);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_rgba_ours)->Name("rgba_bilinear_720p_to_360p/ours");
BENCHMARK(BM_rgba_libyuv)->Name("rgba_bilinear_720p_to_360p/libyuv");
BENCHMARK(BM_rgba_opencv)->Name("rgba_bilinear_720p_to_360p/opencv");

}  // namespace

int main(int argc, char **argv) {
    cv::setNumThreads(1);  // every side single-threaded
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
