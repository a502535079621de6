// Face models for tests: NV12 frames with drawn faces, and compute kernels
// of the accelerator stand-in that find those faces in the frame the
// network is given, so that a test sees which pixels reached each network.
//
// A drawn face is a rectangle of constant luma on a black frame; its luma
// encodes the detector score (score = (luma - 40) / 200).  A face may carry
// five bright spots (luma 255 on a face of luma 100) where its landmarks
// are: eyes, nose tip, mouth corners.
//
//   face detector ("face_det"): one record of 15 floats per connected
//     region of luma > 20, in raster order of the regions' first pixels:
//     box, score read at the box centre, landmarks at kDetLandmarks
//     fractions of the box.  Unused records are zero.
//   landmark network ("face_lmk"): 98 points of 2 + extra floats; the five
//     key points (96, 97, 54, 76, 82) are the centroids of the spots
//     (weights luma - 100), ordered as an upright face has them; the extra
//     values are the kernel's `conf`.  Fewer than five spots fail the run.
//   classifier ("face_cls"): two floats, the mean luma and the mean first
//     chroma byte of its input, each / 255.
// Each kernel keeps a copy of the luma plane it was given.
#ifndef TESTS_SUPPORT_FACE_MODELS_H
#define TESTS_SUPPORT_FACE_MODELS_H

#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "kora/network/model_fixture.h"
#include "npusim.h"
#include "support/guarded_buffer.h"

namespace face_models {

constexpr int kDetShift = 14;  // int16 outputs: 1/16384 steps, range +-2
constexpr float kDetLandmarks[5][2] = {
    {0.305f, 0.4f}, {0.692f, 0.4f}, {0.5f, 0.64f}, {0.35f, 0.82f}, {0.65f, 0.82f}};
constexpr int kKeyPoints[5] = {96, 97, 54, 76, 82};

// A value as an int16 output layer with shift kDetShift carries it.
inline float q14(float v) {
    double q = v * 16384.0;
    q = q < 0 ? ceil(q - 0.5) : floor(q + 0.5);
    q = std::min(32767.0, std::max(-32768.0, q));
    return float(q / 16384.0);
}

inline uint8_t score_luma(float score) { return uint8_t(lround(40.0 + 200.0 * score)); }

// An NV12 frame in ordinary memory (or in accelerator memory): luma rows
// `stride` apart, chroma plane at stride * even_up(height), the buffer
// holding even_up(stride) * even_up(height) * 3 / 2 bytes.  An ordinary
// frame ends at an inaccessible page, so that reading past it faults.
struct Frame {
    uint32_t width = 0, height = 0, stride = 0;
    std::unique_ptr<test_support::GuardedBuf> mem;
    KORA_BUFFER accel{nullptr, 0, 0};

    Frame(uint32_t w, uint32_t h, uint32_t s = 0, bool in_accel = false)
        : width(w), height(h), stride(s ? s : w) {
        const size_t n = size_t(even_up(stride)) * even_up(height) * 3 / 2;
        if (in_accel) {
            accel.size = uint32_t(n);
            if (kora_alloc_buffer(&accel) != 0)
                accel = KORA_BUFFER{nullptr, 0, 0};
            else
                memset(accel.va, 0, n);
        } else {
            mem.reset(new test_support::GuardedBuf(n));
            memset(mem->data(), 0, n);
        }
        for (uint32_t y = 0; y < height / 2; ++y) memset(uv(0, y), 128, width & ~1u);
    }
    ~Frame() {
        if (accel.va) kora_free_buffer(&accel);
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;

    uint8_t *data() { return accel.va ? accel.va : mem->data(); }
    uint32_t bytes() const { return accel.va ? accel.size : uint32_t(mem->size()); }
    KORA_BUFFER buffer() { return accel.va ? accel : KORA_BUFFER{mem->data(), 0, bytes()}; }
    KORA_IMG_SIZE size() const { return KORA_IMG_SIZE{stride, width, height}; }
    KORA_IMAGE image() { return KORA_IMAGE{data(), stride, width, height}; }
    uint8_t *y(uint32_t x, uint32_t row) { return data() + size_t(row) * stride + x; }
    uint8_t *uv(uint32_t x, uint32_t row) {
        return data() + size_t(stride) * even_up(height) + size_t(row) * stride + x;
    }

    void rect(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t luma) {
        for (uint32_t r = y0; r < y0 + h && r < height; ++r)
            for (uint32_t c = x0; c < x0 + w && c < width; ++c) *y(c, r) = luma;
    }
    // A face whose luma gives the detector `score`.
    void face(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, float score) {
        rect(x0, y0, w, h, score_luma(score));
    }
    // A face of luma 100 with 4 x 4 spots centred on the five points
    // (half-pixel centres: a spot at (x, y) covers x - 2 .. x + 1).
    void landmark_face(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                       const KORA_POINT_U16 spots[5]) {
        rect(x0, y0, w, h, 100);
        for (int j = 0; j < 5; ++j) rect(spots[j].x - 2u, spots[j].y - 2u, 4, 4, 255);
    }
};

// Luma plane of a kernel's input, as the accelerator read it.
struct Seen {
    const uint8_t *data = nullptr;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> luma;
    int runs = 0;
    void record(const NPUSIM_FRAME *in) {
        data = in->data;
        width = in->width;
        height = in->height;
        luma.resize(size_t(width) * height);
        for (uint32_t r = 0; r < height; ++r)
            memcpy(&luma[size_t(r) * width], in->data + size_t(r) * in->line_ofs, width);
        ++runs;
    }
    uint8_t at(uint32_t x, uint32_t y) const { return luma[size_t(y) * width + x]; }
};

struct Box {
    uint32_t x0, y0, x1, y1;  // inclusive
};

// Connected regions (4-neighbours) of pixels for which `in_region` holds,
// in raster order of their first pixels; `visit` sees each pixel.
template <typename Pred, typename Visit>
std::vector<Box> regions(const Seen &s, Pred in_region, Visit visit) {
    std::vector<uint8_t> done(s.luma.size(), 0);
    std::vector<Box> out;
    std::vector<uint32_t> stack;
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            const size_t i = size_t(y) * s.width + x;
            if (done[i] || !in_region(s.luma[i])) continue;
            Box b{x, y, x, y};
            done[i] = 1;
            stack.assign(1, uint32_t(i));
            while (!stack.empty()) {
                const uint32_t k = stack.back();
                stack.pop_back();
                const uint32_t px = k % s.width, py = k / s.width;
                visit(out.size(), px, py, s.luma[k]);
                b.x0 = std::min(b.x0, px);
                b.x1 = std::max(b.x1, px);
                b.y0 = std::min(b.y0, py);
                b.y1 = std::max(b.y1, py);
                const int64_t nb[4][2] = {{px - 1, py}, {px + 1, py}, {px, py - 1}, {px, py + 1}};
                for (const auto &n : nb) {
                    if (n[0] < 0 || n[1] < 0 || n[0] >= s.width || n[1] >= s.height) continue;
                    const size_t j = size_t(n[1]) * s.width + size_t(n[0]);
                    if (!done[j] && in_region(s.luma[j])) {
                        done[j] = 1;
                        stack.push_back(uint32_t(j));
                    }
                }
            }
            out.push_back(b);
        }
    return out;
}

struct DetKernel {
    Seen seen;
};

inline int det_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t, void *user) {
    auto *k = static_cast<DetKernel *>(user);
    k->seen.record(in);
    const Seen &s = k->seen;
    auto faces = regions(
        s, [](uint8_t v) { return v > 20; }, [](size_t, uint32_t, uint32_t, uint8_t) {});
    const uint32_t cap = out[0].count / 15;
    for (uint32_t i = 0; i < faces.size() && i < cap; ++i) {
        const Box &b = faces[i];
        float *r = out[0].data + size_t(i) * 15;
        const float w = float(s.width), h = float(s.height);
        r[0] = float(b.x0) / w;
        r[1] = float(b.y0) / h;
        r[2] = float(b.x1 + 1) / w;
        r[3] = float(b.y1 + 1) / h;
        r[4] = (float(s.at((b.x0 + b.x1 + 1) / 2, (b.y0 + b.y1 + 1) / 2)) - 40.0f) / 200.0f;
        for (int j = 0; j < 5; ++j) {
            r[5 + 2 * j] = r[0] + (r[2] - r[0]) * kDetLandmarks[j][0];
            r[6 + 2 * j] = r[1] + (r[3] - r[1]) * kDetLandmarks[j][1];
        }
    }
    return 0;
}

struct LmkKernel {
    Seen seen;
    int extra = 0;      // values per point beyond x, y (the layer's width - 2)
    float conf = 1.0f;  // every extra value
    // Moves every key point by this much (normalised) after it was found.
    float shift_x = 0.0f, shift_y = 0.0f;
    // The key points found on the last run (normalised to the input).
    float kx[5] = {}, ky[5] = {};
};

inline int lmk_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t, void *user) {
    auto *k = static_cast<LmkKernel *>(user);
    k->seen.record(in);
    struct Acc {
        double w = 0, x = 0, y = 0;
    };
    std::vector<Acc> acc;
    auto spots = regions(
        k->seen, [](uint8_t v) { return v > 110; },
        [&](size_t n, uint32_t x, uint32_t y, uint8_t v) {
            if (acc.size() <= n) acc.resize(n + 1);
            const double w = double(v) - 100.0;
            acc[n].w += w;
            acc[n].x += w * (x + 0.5);
            acc[n].y += w * (y + 0.5);
        });
    if (spots.size() != 5) return -1;
    struct P {
        float x, y;
    };
    std::vector<P> p;
    for (const Acc &a : acc)
        p.push_back({float(a.x / a.w / k->seen.width), float(a.y / a.w / k->seen.height)});
    std::sort(p.begin(), p.end(), [](const P &a, const P &b) { return a.y < b.y; });
    auto by_x = [](const P &a, const P &b) { return a.x < b.x; };
    std::sort(p.begin(), p.begin() + 2, by_x);
    std::sort(p.begin() + 3, p.end(), by_x);
    const int stride = 2 + k->extra;
    for (int j = 0; j < 5; ++j) {
        float *r = out[0].data + kKeyPoints[j] * stride;
        k->kx[j] = r[0] = p[j].x + k->shift_x;
        k->ky[j] = r[1] = p[j].y + k->shift_y;
        for (int e = 0; e < k->extra; ++e) r[2 + e] = k->conf;
    }
    return 0;
}

struct ClsKernel {
    Seen seen;
};

inline int cls_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t, void *user) {
    auto *k = static_cast<ClsKernel *>(user);
    k->seen.record(in);
    double y = 0, u = 0;
    for (uint8_t v : k->seen.luma) y += v;
    const uint8_t *c = in->data + size_t(in->line_ofs) * even_up(in->height);
    for (uint32_t r = 0; r < in->height / 2; ++r)
        for (uint32_t x = 0; x + 1 < in->width; x += 2) u += c[size_t(r) * in->line_ofs + x];
    out[0].data[0] = float(y / double(k->seen.luma.size()) / 255.0);
    out[0].data[1] = float(u / (double(in->width / 2) * (in->height / 2)) / 255.0);
    return 0;
}

// One model with a kernel and one int16 output layer of w x h values.
struct KernelModel {
    NPUSIM_LAYER_SPEC layer;
    NPUSIM_MODEL_SPEC spec;
    NPUSIM_DESC_SPEC desc;
    KernelModel(const char *kernel, uint32_t in_w, uint32_t in_h, uint32_t w, uint32_t h,
                const char *type = "MOVENET") {
        layer = NPUSIM_LAYER_SPEC{w, h, 1, 1, VENDOR_AI_ELEM_INT16, kDetShift, nullptr};
        spec = NPUSIM_MODEL_SPEC{in_w, in_h, kernel, 1, &layer, 0};
        desc = plain_desc(int(in_w), int(in_h));
        desc.type = type;
    }
};

// Installs the face detector at `device_path` with room for `max_faces`
// records, the landmark network (network 23) with `extra` values per point,
// and the classifier (network 21).
inline void install_detector(const ModelRoot &root, const char *device_path, uint32_t in_w,
                             uint32_t in_h, uint32_t max_faces = 50) {
    KernelModel m("face_det", in_w, in_h, 15, max_faces, "RETINAFACE");
    root.install(device_path, m.spec, &m.desc);
}
inline void install_landmarks(const ModelRoot &root, uint32_t in_w, uint32_t in_h, int extra) {
    KernelModel m("face_lmk", in_w, in_h, uint32_t(2 + extra), 98);
    root.install(kora::net::model_path(kora::net::kFaceLandmark), m.spec, &m.desc);
}
inline void install_classifier(const ModelRoot &root, uint32_t in_w, uint32_t in_h) {
    KernelModel m("face_cls", in_w, in_h, 2, 1);
    root.install(kora::net::model_path(kora::net::kFaceClass), m.spec, &m.desc);
}

// Registers the three kernels for the life of the object.
struct Kernels {
    DetKernel det;
    LmkKernel lmk;
    ClsKernel cls;
    Kernels() {
        npusim_register_kernel("face_det", det_kernel, &det);
        npusim_register_kernel("face_lmk", lmk_kernel, &lmk);
        npusim_register_kernel("face_cls", cls_kernel, &cls);
    }
    ~Kernels() {
        npusim_register_kernel("face_det", nullptr, nullptr);
        npusim_register_kernel("face_lmk", nullptr, nullptr);
        npusim_register_kernel("face_cls", nullptr, nullptr);
    }
    Kernels(const Kernels &) = delete;
    Kernels &operator=(const Kernels &) = delete;
};

// Loads a network through the engine; its input size, or 0 x 0.
inline int load(unsigned id) {
    KORA_LOAD_PARAM p = {id, 0, 0};
    return kora_proc_task(KORA_TASK_LOAD, &p);
}

}  // namespace face_models

#endif
