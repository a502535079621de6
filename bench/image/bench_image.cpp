// The image primitives of libkora beside libyuv and OpenCV doing the same
// job on the same frames, single-threaded.
//
// Every case is checked before anything is timed: each side runs once and
// must return 0, the library must give the same bytes under every SIMD
// target this CPU runs, and each peer's output must match ours exactly or
// as its label states (the peers' arithmetic differs from ours in places).
// Where a job has no peer in this build (OpenCV is left out of the armhf
// build), ours is checked against a plain model of the job instead.  A
// failed check ends the program with status 1.
//
// Rows: ".../warm" reuse the caches; ".../cold" flush the source and the
// destination from every cache level before each iteration.  The vector
// kernels also run with dispatch held to each other SIMD target the CPU
// runs ("<case>@<target>"), so that a target whose vector code does not run
// shows up as slow.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <hwy/targets.h>
#include <libyuv.h>
#if KORA_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "image/bench_rows.h"
#include "kora/core/kora.h"

namespace {

using namespace bench_rows;

// ---- data -----------------------------------------------------------------

// A smooth texture with detail at several scales (neighbouring pixels differ
// by at most about 13), the same frame for every side.  Random bytes would
// turn the peers' other rounding into large differences; the texture keeps
// the comparisons tight enough to catch a sample taken a pixel off.  It is
// a sum of three waves A sin(p x + q y + r c), each written as
// sin(p x + r c) cos(q y) + cos(p x + r c) sin(q y) so that the per-pixel
// work is table look-ups (the armhf check runs this under an emulator).
struct Texture {
    static constexpr int kWaves = 3;
    static constexpr double kA[kWaves] = {70, 40, 12}, kP[kWaves] = {0.11, 0.05, 0.155},
                            kQ[kWaves] = {0.07, -0.13, 0.23}, kR[kWaves] = {1.3, 2.1, 0.7};
    int w = 0, h = 0, channels = 0;
    std::vector<float> sx, cx, sy, cy;  // [wave][channel][x], [wave][y]
    Texture(int w_, int h_, int ch) : w(w_), h(h_), channels(ch) {
        for (int t = 0; t < kWaves; ++t) {
            for (int c = 0; c < ch; ++c)
                for (int x = 0; x < w; ++x) {
                    sx.push_back((float)sin(kP[t] * x + kR[t] * c));
                    cx.push_back((float)cos(kP[t] * x + kR[t] * c));
                }
            for (int y = 0; y < h; ++y) {
                sy.push_back((float)sin(kQ[t] * y));
                cy.push_back((float)cos(kQ[t] * y));
            }
        }
    }
    uint8_t at(int x, int y, int c) const {
        float v = 128;
        for (int t = 0; t < kWaves; ++t) {
            const size_t i = ((size_t)t * channels + c) * w + x, j = (size_t)t * h + y;
            v += (float)kA[t] * (sx[i] * cy[j] + cx[i] * sy[j]);
        }
        return (uint8_t)std::min(255.f, std::max(0.f, v));
    }
};

// An image in one heap block: NV12 (luma, then interleaved chroma at
// stride x height) or RGBA, rows packed (stride = width x bytes per pixel).
struct Image {
    int w = 0, h = 0, bpp = 1;
    bool nv12 = true;
    std::vector<uint8_t> bytes;
    Image() = default;
    Image(int w_, int h_, bool nv12_) : w(w_), h(h_), bpp(nv12_ ? 1 : 4), nv12(nv12_) {
        bytes.assign((size_t)w * bpp * h * (nv12 ? 3 : 2) / 2, 0);
    }
    static Image textured(int w, int h, bool nv12) {
        Image im(w, h, nv12);
        const Texture t(w, h, nv12 ? 7 : 4);  // NV12: luma is channel 0, chroma 5 and 6
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w * im.bpp; ++x)
                im.bytes[(size_t)y * im.stride() + x] = t.at(x / im.bpp, y, x % im.bpp);
        if (nv12)
            for (int y = 0; y < h / 2; ++y)
                for (int x = 0; x < w; ++x)
                    im.uv()[(size_t)y * w + x] = t.at(x / 2 * 2, 2 * y, 5 + x % 2);
        return im;
    }
    // The textured frame of this size, made once and shared by the cases
    // (they only read it).
    static const Image &shared(int w, int h, bool nv12) {
        static std::vector<Image *> made;
        for (Image *im : made)
            if (im->w == w && im->h == h && im->nv12 == nv12) return *im;
        made.push_back(new Image(textured(w, h, nv12)));
        return *made.back();
    }
    int stride() const { return w * bpp; }
    uint8_t *y() { return bytes.data(); }
    uint8_t *uv() { return bytes.data() + (size_t)stride() * h; }
    KORA_IMAGE img() {
        return KORA_IMAGE{bytes.data(), (uint32_t)stride(), (uint32_t)w, (uint32_t)h};
    }
#if KORA_BENCH_OPENCV
    cv::Mat plane() { return cv::Mat(h, w, nv12 ? CV_8UC1 : CV_8UC4, y(), stride()); }
    cv::Mat chroma() { return cv::Mat(h / 2, w / 2, CV_8UC2, uv(), stride()); }
#endif
};

// A plane of w x h pixels of bpp bytes.
struct PlaneRef {
    const uint8_t *p;
    int w, h, bpp, stride;
    const uint8_t *at(int x, int y) const { return p + (size_t)y * stride + (size_t)x * bpp; }
};

// Nearest neighbour: each pixel of ours is source pixel (dx * sw / dw,
// dy * sh / dh), and each pixel of the peer is a whole source pixel at most
// half a destination pixel plus one source pixel away from it, which
// covers sampling at the destination pixel's centre instead of its corner.
// Returns the share of pixels where the peer took the same one as ours.
double require_neighbours(const std::string &what, PlaneRef src, PlaneRef ours, PlaneRef peer) {
    const int rx = src.w / ours.w / 2 + 1, ry = src.h / ours.h / 2 + 1;
    size_t same = 0;
    for (int y = 0; y < ours.h; ++y)
        for (int x = 0; x < ours.w; ++x) {
            const int sx = (int)((int64_t)x * src.w / ours.w),
                      sy = (int)((int64_t)y * src.h / ours.h);
            BENCH_REQUIRE(memcmp(ours.at(x, y), src.at(sx, sy), src.bpp) == 0,
                          "%s: ours at (%d, %d) is not source pixel (%d, %d)", what.c_str(), x, y,
                          sx, sy);
            bool found = memcmp(peer.at(x, y), ours.at(x, y), src.bpp) == 0;
            for (int j = -ry; j <= ry && !found; ++j)
                for (int i = -rx; i <= rx && !found; ++i) {
                    const int cx = sx + i, cy = sy + j;
                    found = cx >= 0 && cy >= 0 && cx < src.w && cy < src.h &&
                            memcmp(peer.at(x, y), src.at(cx, cy), src.bpp) == 0;
                }
            BENCH_REQUIRE(found, "%s: the peer's pixel (%d, %d) is no source pixel near (%d, %d)",
                          what.c_str(), x, y, sx, sy);
            same += memcmp(peer.at(x, y), ours.at(x, y), src.bpp) == 0;
        }
    return (double)same / ((double)ours.w * ours.h);
}

// ---- resize -------------------------------------------------------------------------

struct Ratio {
    int sw, sh, dw, dh;
    bool general;  // not a whole-number step (those have shortcuts of their own)
};

// The detector inputs and odd ratios first, then an enlargement and the
// whole-number steps.
const Ratio kRatios[] = {
    {1920, 1080, 640, 384, true}, {1920, 1080, 416, 416, true},  {1280, 720, 512, 288, true},
    {1280, 720, 500, 300, true},  {640, 360, 1920, 1080, false}, {1920, 1080, 640, 360, false},
    {1280, 720, 640, 360, false},
};

std::string size_name(const Ratio &r) {
    return std::to_string(r.sw) + "x" + std::to_string(r.sh) + "_to_" + std::to_string(r.dw) + "x" +
           std::to_string(r.dh);
}

// A case's frames live as long as the program: its rows refer to them.
struct ResizeCase {
    Image src, ours, yuv, ocv;
};

Side side_of(const char *who, Call call, std::string label, Image &src, Image &out) {
    return Side{who,
                std::move(call),
                std::move(label),
                {src.bytes.data(), out.bytes.data()},
                {src.bytes.size(), out.bytes.size()}};
}

void add_resize(bool nv12, bool nearest, const Ratio &r) {
    auto *c = new ResizeCase{Image::shared(r.sw, r.sh, nv12), Image(r.dw, r.dh, nv12),
                             Image(r.dw, r.dh, nv12), Image(r.dw, r.dh, nv12)};
    const std::string name =
        std::string(nv12 ? "nv12_" : "rgba_") + (nearest ? "nearest_" : "bilinear_") + size_name(r);
    const size_t n = c->ours.bytes.size();
    Call ours = [c, nv12, nearest] {
        KORA_IMAGE s = c->src.img(), d = c->ours.img();
        if (nv12) return nearest ? img_resize_nn(&s, &d) : img_resize_bl(&s, &d);
        return nearest ? img_resize_nn_rgba_kora(&s, &d) : img_resize_bl_rgba(&s, &d);
    };
    const libyuv::FilterMode mode = nearest ? libyuv::kFilterNone : libyuv::kFilterBilinear;
    Call yuv = [c, nv12, mode] {
        Image &s = c->src, &d = c->yuv;
        if (nv12)
            return libyuv::NV12Scale(s.y(), s.stride(), s.uv(), s.stride(), s.w, s.h, d.y(),
                                     d.stride(), d.uv(), d.stride(), d.w, d.h, mode);
        return libyuv::ARGBScale(s.y(), s.stride(), s.w, s.h, d.y(), d.stride(), d.w, d.h, mode);
    };
    require_same_on_every_target(name, ours, c->ours.bytes.data(), n);
    BENCH_REQUIRE(yuv() == 0, "%s: libyuv failed", name.c_str());
    const char *yuv_fn = nv12 ? "NV12Scale" : "ARGBScale";
    std::vector<Side> sides{side_of("ours", ours, "", c->src, c->ours)};

    // Nearest neighbour, both peers: the pixel each took is checked to lie
    // next to ours (see require_neighbours).
    auto neighbours = [&](const std::string &who, Image &peer) {
        const int pb = nv12 ? 1 : 4;
        double same =
            require_neighbours(name + " vs " + who, {c->src.y(), r.sw, r.sh, pb, c->src.stride()},
                               {c->ours.y(), r.dw, r.dh, pb, c->ours.stride()},
                               {peer.y(), r.dw, r.dh, pb, peer.stride()});
        if (nv12)
            same = std::min(
                same, require_neighbours(name + " vs " + who + " (chroma)",
                                         {c->src.uv(), r.sw / 2, r.sh / 2, 2, c->src.stride()},
                                         {c->ours.uv(), r.dw / 2, r.dh / 2, 2, c->ours.stride()},
                                         {peer.uv(), r.dw / 2, r.dh / 2, 2, peer.stride()}));
        return same;
    };
    char label[320];

    // This libyuv's NV12 point sampling at exactly 2:1 takes wrong chroma
    // columns (destination pair k from source pair about k + 1 instead of
    // 2k + 1, seen with a column-coded frame), so that case has no libyuv
    // row.
    const bool yuv_broken = nv12 && nearest && r.sw == 2 * r.dw && r.sh == 2 * r.dh;
    if (!yuv_broken) {
        if (!nearest) {
            // libyuv weighs with 16.16 positions and 7- or 8-bit fractions;
            // when enlarging it maps the corner pixels onto each other where
            // we map pixel centres.
            const bool up = r.dw > r.sw;
            require_close(name + " vs libyuv", c->ours.bytes.data(), c->yuv.bytes.data(), n,
                          up ? 16 : 4);
            snprintf(
                label, sizeof label, "%s kFilterBilinear: 16.16 positions, 7/8-bit weights%s",
                yuv_fn,
                up ? ", corners mapped onto corners: within 16 of ours" : ": within 4 of ours");
        } else {
            const double same = neighbours("libyuv", c->yuv);
            snprintf(label, sizeof label,
                     "%s kFilterNone: samples at pixel centres (ours: top-left corners), a "
                     "neighbouring source pixel where they differ (the same pixel as ours: %.1f%%)",
                     yuv_fn, 100 * same);
        }
        sides.push_back(side_of("libyuv", yuv, label, c->src, c->yuv));
    }
#if KORA_BENCH_OPENCV
    const int interp = nearest ? cv::INTER_NEAREST : cv::INTER_LINEAR;
    Call ocv = [c, nv12, interp] {
        cv::Mat dy = c->ocv.plane();
        cv::resize(c->src.plane(), dy, dy.size(), 0, 0, interp);
        if (nv12) {
            cv::Mat duv = c->ocv.chroma();
            cv::resize(c->src.chroma(), duv, duv.size(), 0, 0, interp);
        }
        return 0;
    };
    BENCH_REQUIRE(ocv() == 0, "%s: OpenCV failed", name.c_str());
    if (!nearest) {
        // OpenCV's INTER_LINEAR on 8-bit data is this same 11-bit two-pass
        // arithmetic; it differs by one at the right and bottom edge (its
        // rule for the last sample) and where it takes an area mean instead
        // (exact 2:1).
        require_close(name + " vs OpenCV", c->ours.bytes.data(), c->ocv.bytes.data(), n, 1, 0.05);
        snprintf(label, sizeof label,
                 "cv::resize INTER_LINEAR per plane (NV12: Y, then UV as 2 channels): the same "
                 "11-bit two-pass arithmetic, within 1 of ours on at most 5%% of the bytes");
    } else {
        // OpenCV takes floor(dx * src / dst) as we do, but in floating
        // point, which lands a pixel lower where the product is whole.
        const double same = neighbours("OpenCV", c->ocv);
        snprintf(label, sizeof label,
                 "cv::resize INTER_NEAREST per plane: floor(dx * src / dst) in floating point, a "
                 "neighbouring pixel where that falls below a whole number (the same pixel as "
                 "ours: %.1f%%)",
                 100 * same);
    }
    sides.push_back(side_of("opencv", ocv, label, c->src, c->ocv));
#endif
    const char *fn = nv12 ? (nearest ? "img_resize_nn" : "img_resize_bl")
                          : (nearest ? "img_resize_nn_rgba_kora" : "img_resize_bl_rgba");
    register_case(name, sides, true, r.general, fn);
}

// ---- affine warp -----------------------------------------------------------------

struct WarpCase {
    Image src, ours, ocv;
    float m[6];
};

// A face-alignment-like map into a D x D output: a turn by 0.3 rad and the
// scale that takes a 300-pixel region wholly inside the frame.
void add_warp(int D) {
    auto *c =
        new WarpCase{Image::shared(1920, 1080, true), Image(D, D, true), Image(D, D, true), {}};
    const float s = 300.f / D, a = 0.3f, co = s * cosf(a), si = s * sinf(a);
    const float m[6] = {co, -si, 960.f - (co * D / 2 - si * D / 2),
                        si, co,  540.f - (si * D / 2 + co * D / 2)};
    memcpy(c->m, m, sizeof m);
    const std::string name =
        "nv12_affine_warp_1920x1080_to_" + std::to_string(D) + "x" + std::to_string(D);
    Call ours = [c] {
        KORA_IMAGE si = c->src.img(), di = c->ours.img();
        return warpaffine_bilinear_yuv420sp(&si, &di, c->m, KORA_BORDER_CONSTANT, 0x808000);
    };
    require_same_on_every_target(name, ours, c->ours.bytes.data(), c->ours.bytes.size());
    const float mc[6] = {m[0], m[1], m[2] / 2, m[3], m[4], m[5] / 2};
    require_warp_model(name + " (luma)", c->src.y(), 1920, 1080, 1, c->ours.y(), D, D, m);
    require_warp_model(name + " (chroma)", c->src.uv(), 960, 540, 2, c->ours.uv(), D / 2, D / 2,
                       mc);
    std::vector<Side> sides{side_of(
        "ours", ours, ", 10-bit positions; within 1 of a double-precision model", c->src, c->ours)};
#if KORA_BENCH_OPENCV
    Call ocv = [c] {
        const float *m = c->m;
        cv::Mat my = (cv::Mat_<float>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5]);
        cv::Mat muv = (cv::Mat_<float>(2, 3) << m[0], m[1], m[2] / 2, m[3], m[4], m[5] / 2);
        cv::Mat dy = c->ocv.plane(), duv = c->ocv.chroma();
        cv::warpAffine(c->src.plane(), dy, my, dy.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::warpAffine(c->src.chroma(), duv, muv, duv.size(),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                       cv::Scalar(128, 128));
        return 0;
    };
    BENCH_REQUIRE(ocv() == 0, "%s: OpenCV failed", name.c_str());
    // OpenCV's positions have 5 fractional bits, ours 10.
    require_close(name + " vs OpenCV", c->ours.bytes.data(), c->ocv.bytes.data(),
                  c->ours.bytes.size(), 2);
    sides.push_back(side_of("opencv", ocv,
                            "cv::warpAffine INTER_LINEAR | WARP_INVERSE_MAP on Y and on UV (shift "
                            "halved), BORDER_CONSTANT: 5-bit positions, within 2 of ours",
                            c->src, c->ocv));
#endif
    register_case(name, sides, true, true, "warpaffine_bilinear_yuv420sp");
}

// ---- quarter turn -----------------------------------------------------------------

struct TurnCase {
    Image src, ours, ocv;
    std::vector<uint8_t> y, u, v;  // libyuv's output: luma and two chroma planes
};

void add_turn() {
    const int W = 1920, H = 1080;
    auto *c = new TurnCase{Image::shared(W, H, true),
                           Image(H, W, true),
                           Image(H, W, true),
                           std::vector<uint8_t>((size_t)W * H),
                           std::vector<uint8_t>((size_t)W * H / 4),
                           std::vector<uint8_t>((size_t)W * H / 4)};
    const std::string name = "nv12_quarter_turn_1920x1080";
    Call ours = [c] {
        KORA_IMAGE s = c->src.img(), d = c->ours.img();
        return rotate_img(&s, &d, KORA_ROTATE_90);
    };
    Call yuv = [c] {
        Image &s = c->src;
        return libyuv::NV12ToI420Rotate(s.y(), s.stride(), s.uv(), s.stride(), c->y.data(), H,
                                        c->u.data(), H / 2, c->v.data(), H / 2, W, H,
                                        libyuv::kRotate270);
    };
    require_same_on_every_target(name, ours, c->ours.bytes.data(), c->ours.bytes.size());
    BENCH_REQUIRE(yuv() == 0, "%s: libyuv failed", name.c_str());
    require_close(name + " vs libyuv (luma)", c->ours.y(), c->y.data(), c->y.size(), 0);
    std::vector<uint8_t> u, v;
    for (size_t i = 0; i < c->u.size(); ++i) {
        u.push_back(c->ours.uv()[2 * i]);
        v.push_back(c->ours.uv()[2 * i + 1]);
    }
    require_close(name + " vs libyuv (U)", u.data(), c->u.data(), u.size(), 0);
    require_close(name + " vs libyuv (V)", v.data(), c->v.data(), v.size(), 0);
    std::vector<Side> sides{
        side_of("ours", ours, ", NV12 to NV12", c->src, c->ours),
        Side{"libyuv",
             yuv,
             "NV12ToI420Rotate kRotate270: libyuv has no NV12-to-NV12 turn, so its chroma goes to "
             "two planes (the same bytes, split); equal to ours",
             {c->src.bytes.data(), c->y.data(), c->u.data(), c->v.data()},
             {c->src.bytes.size(), c->y.size(), c->u.size(), c->v.size()}}};
#if KORA_BENCH_OPENCV
    Call ocv = [c] {
        cv::Mat dy = c->ocv.plane(), duv = c->ocv.chroma();
        cv::rotate(c->src.plane(), dy, cv::ROTATE_90_COUNTERCLOCKWISE);
        cv::rotate(c->src.chroma(), duv, cv::ROTATE_90_COUNTERCLOCKWISE);
        return 0;
    };
    BENCH_REQUIRE(ocv() == 0, "%s: OpenCV failed", name.c_str());
    require_close(name + " vs OpenCV", c->ours.bytes.data(), c->ocv.bytes.data(),
                  c->ours.bytes.size(), 0);
    sides.push_back(side_of("opencv", ocv,
                            "cv::rotate ROTATE_90_COUNTERCLOCKWISE on Y and on UV; equal to ours",
                            c->src, c->ocv));
#endif
    register_case(name, sides, true, true, "rotate_img KORA_ROTATE_90");
}

// ---- undistortion -------------------------------------------------------------------

struct RemapCase {
    std::vector<uint8_t> src, ours, ocv;
    std::vector<int16_t> table;
    int w, h;
};

void add_undistort() {
    const int W = 640, H = 384;  // the detector input it corrects
    auto *c = new RemapCase{std::vector<uint8_t>((size_t)W * H),
                            std::vector<uint8_t>((size_t)W * H, 0),
                            std::vector<uint8_t>((size_t)W * H, 0),
                            std::vector<int16_t>((size_t)W * H * 2),
                            W,
                            H};
    const Texture t(W, H, 1);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) c->src[(size_t)y * W + x] = t.at(x, y, 0);
    const double camera[9] = {420, 0, 320, 0, 420, 192, 0, 0, 1};
    const double coeffs[4] = {-0.32, 0.11, 0.001, -0.0005};  // a wide-angle lens
    calc_mapping_table(0, camera, coeffs, c->table.data(), W, H);
    const std::string name = "undistort_640x384";
    Call ours = [c] {
        return undistort_img(c->src.data(), c->ours.data(), c->table.data(), c->w, c->h);
    };
    require_same_on_every_target(name, ours, c->ours.data(), c->ours.size());
    // The model: each byte whose table entry lies inside is the byte it names.
    std::vector<uint8_t> model((size_t)W * H, 0);
    for (size_t i = 0; i < model.size(); ++i) {
        const int sx = c->table[2 * i], sy = c->table[2 * i + 1];
        if (sx >= 0 && sy >= 0 && sx < W && sy < H) model[i] = c->src[(size_t)sy * W + sx];
    }
    require_close(name + " vs model", c->ours.data(), model.data(), model.size(), 0);
    const std::vector<size_t> sz{c->src.size(), c->ours.size(), c->table.size() * 2};
    std::vector<Side> sides{Side{"ours",
                                 ours,
                                 " through a pinhole table; equal to the plain table walk",
                                 {c->src.data(), c->ours.data(), c->table.data()},
                                 sz}};
#if KORA_BENCH_OPENCV
    Call ocv = [c] {
        cv::Mat map(c->h, c->w, CV_16SC2, c->table.data());
        cv::Mat s(c->h, c->w, CV_8UC1, c->src.data()), d(c->h, c->w, CV_8UC1, c->ocv.data());
        cv::remap(s, d, map, cv::Mat(), cv::INTER_NEAREST, cv::BORDER_TRANSPARENT);
        return 0;
    };
    BENCH_REQUIRE(ocv() == 0, "%s: OpenCV failed", name.c_str());
    require_close(name + " vs OpenCV", c->ours.data(), c->ocv.data(), c->ours.size(), 0);
    sides.push_back(Side{"opencv",
                         ocv,
                         "cv::remap INTER_NEAREST, BORDER_TRANSPARENT through the same table "
                         "(CV_16SC2); equal to ours",
                         {c->src.data(), c->ocv.data(), c->table.data()},
                         sz});
#endif
    register_case(name, sides, false, true, "undistort_img");
}

}  // namespace

int main(int argc, char **argv) {
#if KORA_BENCH_OPENCV
    cv::setNumThreads(0);  // OpenCV sequential, like the other sides
#endif
    for (bool nv12 : {true, false})
        for (bool nearest : {false, true})
            for (const Ratio &r : kRatios) add_resize(nv12, nearest, r);
    add_warp(112);
    add_warp(640);
    add_turn();
    add_undistort();
    return bench::run(argc, argv,
                      "Textured NV12 and RGBA frames (smooth detail at several scales; the same "
                      "frame for every side), rows packed. Each case is checked before timing: "
                      "the library gives the same bytes under every SIMD target the CPU runs, and "
                      "each peer's output matches ours as its label states. Cases named "
                      "@<target> hold our dispatch to that SIMD target.");
}
