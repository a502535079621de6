// The reference kernels: each reads the frame the simulator hands it and
// writes the output layers of the network it stands for, in that network's
// layout (see refkernels.h).
#include <math.h>
#include <string.h>

#include <algorithm>

#include "npusim.h"
#include "refkernels_internal.h"

namespace refk {
namespace {

constexpr int kDetClasses = 2;  // REFK_CLASS_PERSON, REFK_CLASS_FACE

Plane luma_of(const NPUSIM_FRAME *in) {
    return Plane{in->data, in->width, in->height, in->line_ofs};
}

int detector_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 3) return -1;
    std::vector<REFK_DET> dets;
    if (detect(luma_of(in), true, true, dets) < 0) return -2;
    for (const REFK_DET &d : dets)
        place_yolo(d, kDetClasses, in->width, in->height, out);  // a full grid drops the rest
    return 0;
}

int face_lm_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 1 || out[0].count < 15) return -1;
    std::vector<REFK_DET> dets;
    if (detect(luma_of(in), false, true, dets) < 0) return -2;
    write_face_records(dets, in->width, in->height, out[0]);
    return 0;
}

// The landmark network sees the face crop that the face landmark task cuts:
// the face box made 9:16 (square in pixels of a 16:9 frame) and widened by
// 2.5 % on each side, so the face fills the crop's centre 1 / 1.05.
constexpr float kCropMargin = 0.025f / 1.05f;

int landmark_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 1 || out[0].count < 196) return -1;
    const float w = (float)in->width, h = (float)in->height;
    Shape68 s;
    if (shape_in(luma_of(in), w * kCropMargin, h * kCropMargin, w * (1 - kCropMargin),
                 h * (1 - kCropMargin), s) != REFK_OK)
        return -2;
    const std::array<Point2, 98> p = layout98(s);
    for (int k = 0; k < 98; k++) {
        out[0].data[2 * k] = std::min(std::max(p[k].x / w, 0.0f), 1.0f);
        out[0].data[2 * k + 1] = std::min(std::max(p[k].y / h, 0.0f), 1.0f);
    }
    return 0;
}

int face_rec_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 1 || out[0].count < 512) return -1;
    face_feature(luma_of(in), out[0].data);
    return 0;
}

// Floats 39..550 of the person record hold the re-identification feature;
// the truncation score (float 37) and the attribute scores stay 0.
constexpr uint32_t kReidFloats = 1568, kReidFeature = 39;

int reid_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 1 || out[0].count < kReidFloats) return -1;
    const uint8_t *chroma = in->data + (size_t)in->line_ofs * in->height;
    body_feature(luma_of(in), chroma, in->line_ofs, out[0].data + kReidFeature);
    return 0;
}

struct KernelEntry {
    const char *name;
    npusim_kernel_fn fn;
};
constexpr KernelEntry kKernels[] = {{REFK_KERNEL_DETECTOR, detector_kernel},
                                    {REFK_KERNEL_FACE_LM, face_lm_kernel},
                                    {REFK_KERNEL_LANDMARK98, landmark_kernel},
                                    {REFK_KERNEL_FACE_FEATURE, face_rec_kernel},
                                    {REFK_KERNEL_BODY, reid_kernel}};

Point2 mid(Point2 a, Point2 b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }
Point2 mix(Point2 a, Point2 b, float t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

}  // namespace

void write_face_records(const std::vector<REFK_DET> &dets, uint32_t width, uint32_t height,
                        NPUSIM_TENSOR &out) {
    const float w = (float)width, h = (float)height;
    const size_t cap = out.count / 15;
    for (size_t k = 0; k < dets.size() && k < cap; k++) {
        const REFK_DET &d = dets[k];
        float *r = out.data + 15 * k;
        const float v[15] = {d.x0 / w,
                             d.y0 / h,
                             d.x1 / w,
                             d.y1 / h,
                             d.score,
                             d.points[0][0] / w,
                             d.points[0][1] / h,
                             d.points[1][0] / w,
                             d.points[1][1] / h,
                             d.points[2][0] / w,
                             d.points[2][1] / h,
                             d.points[3][0] / w,
                             d.points[3][1] / h,
                             d.points[4][0] / w,
                             d.points[4][1] / h};
        for (int j = 0; j < 15; j++) r[j] = std::min(std::max(v[j], 0.0f), 1.0f);
    }
}

// YOLOV5 decoder constants (three layers, three anchors per cell).
constexpr int kStrides[3] = {8, 16, 32};
constexpr float kAnchors[3][3][2] = {{{10, 13}, {16, 30}, {33, 23}},
                                     {{30, 61}, {62, 45}, {59, 119}},
                                     {{116, 90}, {156, 198}, {373, 326}}};
constexpr float kInt16Limit = 7.9f;  // int16 layers with 12 fractional bits

bool place_yolo(const REFK_DET &d, int classes, uint32_t w, uint32_t h, NPUSIM_TENSOR *out) {
    const int record = classes + 5;
    const float bw = d.x1 - d.x0, bh = d.y1 - d.y0;
    const float cx = (d.x0 + d.x1) / 2, cy = (d.y0 + d.y1) / 2;
    if (!(bw > 0 && bh > 0) || d.cls < 0 || d.cls >= classes) return false;
    struct Choice {
        float misfit;
        int layer, anchor;
    };
    Choice order[9];
    int n = 0;
    for (int l = 0; l < 3; l++)
        for (int a = 0; a < 3; a++)
            order[n++] = {fabsf(logf(bw / kAnchors[l][a][0])) + fabsf(logf(bh / kAnchors[l][a][1])),
                          l, a};
    std::stable_sort(order, order + n,
                     [](const Choice &p, const Choice &q) { return p.misfit < q.misfit; });
    for (const Choice &c : order) {
        const int s = kStrides[c.layer], gw = (int)w / s, gh = (int)h / s;
        const int gx = (int)floorf(cx / s), gy = (int)floorf(cy / s);
        if (gx < 0 || gy < 0 || gx >= gw || gy >= gh) continue;
        float *r = out[c.layer].data + ((size_t)(c.anchor * gh + gy) * gw + gx) * record;
        if (r[4] != 0) continue;
        const float p[4] = {(cx / s - gx + 0.5f) / 2, (cy / s - gy + 0.5f) / 2,
                            sqrtf(bw / (4 * kAnchors[c.layer][c.anchor][0])),
                            sqrtf(bh / (4 * kAnchors[c.layer][c.anchor][1]))};
        if (std::any_of(p, p + 4, [](float v) { return fabsf(v) > kInt16Limit; })) continue;
        std::copy(p, p + 4, r);
        r[4] = d.score;
        r[5 + d.cls] = 1.0f;
        return true;
    }
    return false;
}

std::array<Point2, 98> layout98(const Shape68 &s) {
    std::array<Point2, 98> p{};
    // Jaw: the 17 contour points and the midpoints between them.
    for (int k = 0; k < 17; k++) p[2 * k] = s[k];
    for (int k = 0; k < 16; k++) p[2 * k + 1] = mid(s[k], s[k + 1]);
    const Point2 eye_l = {(s[36].x + s[39].x) / 2, (s[36].y + s[39].y) / 2};
    const Point2 eye_r = {(s[42].x + s[45].x) / 2, (s[42].y + s[45].y) / 2};
    // Brows: the five upper points, then four lower ones between them, a
    // fifth of the way towards the eye, from the inner end outwards.
    for (int k = 0; k < 5; k++) {
        p[33 + k] = s[17 + k];
        p[42 + k] = s[22 + k];
    }
    for (int j = 0; j < 4; j++) {
        p[38 + j] = mix(mid(s[21 - j], s[20 - j]), eye_l, 0.2f);
        p[47 + j] = mix(mid(s[26 - j], s[25 - j]), eye_r, 0.2f);
    }
    for (int k = 0; k < 4; k++) p[51 + k] = s[27 + k];  // bridge; 54 is the tip
    for (int k = 0; k < 5; k++) p[55 + k] = s[31 + k];
    // Eyes: corners and lids, with the middle of each lid between its two points.
    const int eye_src[2] = {36, 42}, eye_dst[2] = {60, 68};
    for (int e = 0; e < 2; e++) {
        const int a = eye_src[e], b = eye_dst[e];
        p[b] = s[a];
        p[b + 1] = s[a + 1];
        p[b + 2] = mid(s[a + 1], s[a + 2]);
        p[b + 3] = s[a + 2];
        p[b + 4] = s[a + 3];
        p[b + 5] = s[a + 4];
        p[b + 6] = mid(s[a + 4], s[a + 5]);
        p[b + 7] = s[a + 5];
    }
    for (int k = 0; k < 12; k++) p[76 + k] = s[48 + k];  // 76, 82: mouth corners
    for (int k = 0; k < 8; k++) p[88 + k] = s[60 + k];
    float five[5][2];
    five_points(s, five);
    p[96] = {five[0][0], five[0][1]};
    p[97] = {five[1][0], five[1][1]};
    return p;
}

void face_feature(const Plane &p, float out[512]) {
    // Rotation-invariant uniform LBP (8 neighbours, radius 1): the number of
    // brighter-or-equal neighbours for uniform patterns (0..8), 9 otherwise;
    // one histogram per cell of a 7 x 7 grid.
    constexpr int kGrid = 7, kBins = 10;
    float hist[kGrid * kGrid][kBins] = {};
    float count[kGrid * kGrid] = {};
    static const int dx[8] = {-1, 0, 1, 1, 1, 0, -1, -1}, dy[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
    for (uint32_t y = 1; y + 1 < p.height; y++) {
        for (uint32_t x = 1; x + 1 < p.width; x++) {
            const uint8_t c = p.data[(size_t)y * p.stride + x];
            int bits[8], ones = 0;
            for (int k = 0; k < 8; k++) {
                bits[k] = p.data[(size_t)(y + dy[k]) * p.stride + x + dx[k]] >= c;
                ones += bits[k];
            }
            int changes = 0;
            for (int k = 0; k < 8; k++) changes += bits[k] != bits[(k + 1) & 7];
            const int bin = changes <= 2 ? ones : 9;
            const int cell = (int)(y * kGrid / p.height) * kGrid + (int)(x * kGrid / p.width);
            hist[cell][bin] += 1;
            count[cell] += 1;
        }
    }
    // Square roots of the frequencies (so that the dot product weighs rare
    // patterns fairly), less the face's mean cell (the texture every face
    // has counts for nothing, only where on the face it lies), then unit
    // length.
    float v[kGrid * kGrid][kBins], mean[kBins] = {};
    for (int c = 0; c < kGrid * kGrid; c++)
        for (int b = 0; b < kBins; b++) {
            v[c][b] = count[c] > 0 ? sqrtf(hist[c][b] / count[c]) : 0.0f;
            mean[b] += v[c][b] / (kGrid * kGrid);
        }
    double norm = 0;
    int n = 0;
    for (int c = 0; c < kGrid * kGrid; c++)
        for (int b = 0; b < kBins; b++, n++) {
            out[n] = v[c][b] - mean[b];
            norm += (double)out[n] * out[n];
        }
    for (; n < 512; n++) out[n] = 0;
    const float f = norm > 0 ? (float)(1.0 / sqrt(norm)) : 0.0f;
    for (int k = 0; k < 512; k++) out[k] *= f;
}

void body_feature(const Plane &luma, const uint8_t *chroma, uint32_t chroma_stride,
                  float out[512]) {
    // Eight horizontal stripes, each a 4 x 4 x 4 histogram of (Y, U, V) over
    // the chroma samples; square roots of the frequencies.
    constexpr int kStripes = 8, kBins = 64;
    float hist[kStripes][kBins] = {};
    float count[kStripes] = {};
    const uint32_t cw = luma.width / 2, ch = luma.height / 2;
    for (uint32_t y = 0; y < ch; y++) {
        const int stripe = (int)(y * kStripes / ch);
        for (uint32_t x = 0; x < cw; x++) {
            const uint8_t Y = luma.data[(size_t)(2 * y) * luma.stride + 2 * x];
            const uint8_t U = chroma[(size_t)y * chroma_stride + 2 * x];
            const uint8_t V = chroma[(size_t)y * chroma_stride + 2 * x + 1];
            hist[stripe][(Y >> 6) * 16 + (U >> 6) * 4 + (V >> 6)] += 1;
            count[stripe] += 1;
        }
    }
    for (int s = 0; s < kStripes; s++)
        for (int b = 0; b < kBins; b++)
            out[s * kBins + b] = count[s] > 0 ? sqrtf(hist[s][b] / count[s]) : 0.0f;
}

int register_kernels() {
    for (const KernelEntry &k : kKernels)
        if (npusim_register_kernel(k.name, k.fn, nullptr) != 0) return REFK_ERR_ARG;
    return REFK_OK;
}

void unregister_kernels() {
    for (const KernelEntry &k : kKernels) npusim_register_kernel(k.name, nullptr, nullptr);
}

int register_body_kernel() {
    return npusim_register_kernel(REFK_KERNEL_BODY, reid_kernel, nullptr) == 0 ? REFK_OK
                                                                               : REFK_ERR_ARG;
}

}  // namespace refk

extern "C" int refk_init(const char *shape_predictor) {
    const int rc = refk::load(shape_predictor);
    return rc != REFK_OK ? rc : refk::register_kernels();
}

extern "C" void refk_shutdown(void) {
    refk::unregister_kernels();
    refk::unregister_neural_kernels();
    refk::unload();
}

extern "C" int refk_detect(const uint8_t *luma, uint32_t width, uint32_t height, uint32_t stride,
                           int flags, REFK_DET *out, int cap) {
    if (!luma || !out || cap < 0 || stride < width) return REFK_ERR_ARG;
    std::vector<REFK_DET> dets;
    const int rc =
        refk::detect(refk::Plane{luma, width, height, stride}, (flags & REFK_DETECT_PEOPLE) != 0,
                     (flags & REFK_DETECT_FACES) != 0, dets);
    if (rc < 0) return rc;
    const int n = std::min((int)dets.size(), cap);
    std::copy(dets.begin(), dets.begin() + n, out);
    return n;
}
