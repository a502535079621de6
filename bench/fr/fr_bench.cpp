// Face recognition of a whole 1920 x 1080 frame with three faces
// (TASK_FR_ALL: detection, landmarks, per-face pose, anti-spoof check,
// alignment, quality grading and feature), through the engine, against the
// same primitives and forwards called directly (the floor).
#include <math.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "kora/geometry/align_internal.h"
#include "npusim.h"
#include "support/bench_support.h"
#include "tests/support/temp_dir.h"
#include "tessa.h"

namespace {

constexpr unsigned kDet = kora::net::kMot;
constexpr uint32_t kW = 1920, kH = 1080, kDetW = 640, kDetH = 384;
constexpr uint32_t kLmW = 96, kLmH = 128, kFrW = 64, kFrH = 128, kFasW = 64, kFasH = 64;
constexpr unsigned kFaces = 3;
// A record is 17 floats: four for the box, one for objectness, then one score for each of the 12
// classes.
constexpr int kClasses = 12, kRec = kClasses + 5;
// On the 640 x 384 input these strides give grids of 80 x 48, 40 x 24 and 20 x 12 cells.
constexpr int kStrides[3] = {8, 16, 32};
// Anchor width and height in network pixels, by layer and then by anchor. det_kernel divides by
// them and the decoder multiplies again, so a value that differs from the decoder's would scale
// the decoded boxes.
constexpr float kAnchors[3][3][2] = {{{10, 13}, {16, 30}, {33, 23}},
                                     {{30, 61}, {62, 45}, {59, 119}},
                                     {{116, 90}, {156, 198}, {373, 326}}};
constexpr float kThresh = 0.5f;
// Faces in the detector's normalised coordinates: x, y, width, height.
constexpr float kBoxes[kFaces][4] = {
    {0.1f, 0.2f, 0.09f, 0.22f}, {0.45f, 0.3f, 0.11f, 0.27f}, {0.75f, 0.15f, 0.08f, 0.2f}};
// Which of the landmark network's 98 points are the five key points. Point k has its x at float 2k
// and its y at 2k + 1, so 97 uses 194 and 195, the last of the 196. The order must match kKeyAt.
constexpr int kKeys[5] = {96, 97, 54, 76, 82};
constexpr float kKeyAt[5][2] = {
    {0.3f, 0.4f}, {0.7f, 0.4f}, {0.5f, 0.6f}, {0.35f, 0.78f}, {0.65f, 0.78f}};
// Stated tolerances of the comparison: the floor's float steps are
// compiled here, where the compiler may fuse multiply-adds differently
// (armhf has them); on x86-64 the outputs agree exactly.
constexpr int kLandmarkTol = 1;     // pixels
constexpr float kAngleTol = 0.05f;  // degrees
constexpr int kQualityTol = 1;      // grade points
// Features are scaled to unit length before they are compared, so no component exceeds 1 and an
// absolute tolerance is enough.
constexpr float kFeatureTol = 1e-5f;

void quiet(int, const char *, int, const char *, void *) {}

// A checksum of one row of a kernel's input, so that every kernel reads
// the pixels it is given.
uint32_t row_sum(const NPUSIM_FRAME *in, uint32_t row) {
    uint32_t s = 0;
    const uint8_t *r = in->data + size_t(row) * in->line_ofs;
    // Only the visible width is summed, so padding between width and line_ofs cannot change a
    // score. The largest row, 640 bytes of 255, gives 163200, far from overflow.
    for (uint32_t x = 0; x < in->width; ++x) s += r[x];
    return s;
}

// YOLOV5 detector: each face goes into the record of anchor 0 of the
// stride-16 layer in the cell of its centre (the decoder's inverse:
// centre (2p - 0.5 + cell) s, size 4 p^2 anchor), class 1 (faces on
// network 0), its score nudged by a row of the input.
int det_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 3) return -1;
    const uint32_t sum = row_sum(in, in->height / 2);
    const int l = 1, s = kStrides[l];
    const int gw = int(kDetW) / s, gh = int(kDetH) / s;
    for (unsigned i = 0; i < kFaces; ++i) {
        // Face 0 traced in network pixels: size 57.6 x 84.48 and centre (92.8, 119.04). Divided by
        // the stride of 16 the centre is (5.8, 7.44), so the face belongs to cell (5, 7).
        const float bw = kBoxes[i][2] * kDetW, bh = kBoxes[i][3] * kDetH;
        const float cx = kBoxes[i][0] * kDetW + bw / 2, cy = kBoxes[i][1] * kDetH + bh / 2;
        const int gx = int(cx / s), gy = int(cy / s);
        // Anchor 0 is the first block of the layer, stored row by row, so cell (5, 7) of the
        // 40-column grid is record 7 * 40 + 5 = 285. Another anchor would need an offset of whole
        // grids.
        float *r = out[l].data + (size_t(gy) * gw + gx) * kRec;  // anchor 0
        // For face 0 this is (5.8 - 5 + 0.5) / 2 = 0.65, and decoding gives (2 * 0.65 - 0.5 + 5) *
        // 16 = 92.8 again.
        r[0] = (cx / s - gx + 0.5f) / 2;
        r[1] = (cy / s - gy + 0.5f) / 2;
        // The decoder can reach at most four times the anchor, since the stored value must not
        // exceed 1. Face 0 gives sqrt(57.6 / 120) = 0.693; a wider face than 120 pixels would need
        // a larger anchor.
        r[2] = sqrtf(bw / (4 * kAnchors[l][0][0]));
        r[3] = sqrtf(bh / (4 * kAnchors[l][0][1]));
        // Objectness of 1 leaves the class score as the whole confidence.
        r[4] = 1.0f;
        // The scores start from 0.9, 0.8 and 0.7, and the checksum adds at most 0.04. They
        // therefore keep the order of kBoxes and stay above kThresh.
        r[5 + 1] = 0.9f - 0.1f * float(i) + float(sum % 5) * 0.01f;
    }
    (void)gh;
    return 0;
}

// Landmarks: the key points at fixed places of the crop, moved a little by
// a row of the input.
int lm_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t, void *) {
    // The shift is at most 0.016 of the crop, so the points keep their arrangement and stay well
    // inside it.
    const float d = float(row_sum(in, in->height / 2) % 9) * 0.002f;
    for (int j = 0; j < 5; ++j) {
        out[0].data[kKeys[j] * 2] = kKeyAt[j][0] + d;
        out[0].data[kKeys[j] * 2 + 1] = kKeyAt[j][1] - d;
    }
    return 0;
}

// Anti-spoof: live (second output 0.8 and a little).
int fas_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t, void *) {
    out[0].data[0] = 0.1f;
    // The value lies between 0.80 and 0.86, always above the 0.75 that run_floor demands, so no
    // face is turned away as a spoof.
    out[0].data[1] = 0.8f + float(row_sum(in, in->height / 2) % 7) * 0.01f;
    return 0;
}

// Recognition: the means of the input's 4 x 4 luma blocks.
int fr_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t, void *) {
    // 32 rows of 16 blocks cover the 64 x 128 input exactly and give 512 values. Every luma pixel
    // counts, so a difference in alignment shows up in the feature.
    for (uint32_t by = 0; by < 32; ++by)
        for (uint32_t bx = 0; bx < 16; ++bx) {
            unsigned s = 0;
            for (uint32_t y = 0; y < 4; ++y)
                for (uint32_t x = 0; x < 4; ++x)
                    s += in->data[size_t(by * 4 + y) * in->line_ofs + bx * 4 + x];
            // A block sums to at most 16 * 255 = 4080, so the mean is scaled to 0..1 and then
            // shifted to -0.5..0.5.
            out[0].data[by * 16 + bx] = float(s) / (16.0f * 255.0f) - 0.5f;
        }
    return 0;
}

// The results of one side. Scene holds one for the engine and one for the direct calls, with the
// same layout, so that check_once can compare them member by member.
struct Outputs {
    KORA_BOX boxes[kFaces];
    KORA_FACE_INFO faces[kFaces];
    KORA_FACE_QUALITY q[kFaces];
    std::vector<float> features = std::vector<float>(kFaces * 512);
    uint16_t face_num;
};

struct Scene {
    test_support::TempDir root{"kora_bench_fr"};  // the model root
    std::vector<uint8_t> frame;
    Outputs ours, floor;
    Scene() : frame(size_t(kW) * kH * 3 / 2) {
        std::mt19937 rng(11);
        for (auto &b : frame) b = uint8_t(rng());
    }
    KORA_IMAGE image() { return KORA_IMAGE{frame.data(), kW, kW, kH}; }
};
// Created by main before setup. The server thread of g_handoff also reads it, so it must outlive
// that thread.
Scene *g_scene;

// Both modes fill the same parameter block and differ only in the final call, so the gap between
// their timings is the cost of the queue and the worker.
template <bool Queued>
int run_ours(Scene &s) {
    Outputs &o = s.ours;
    KORA_FR_PARAM p;
    memset(&p, 0, sizeof p);
    p.fr_type = TASK_FR_ALL;
    p.od_thresh = kThresh;
    p.boxes = o.boxes;
    p.faces = o.faces;
    p.qualities = o.q;
    // Room for three faces on the way in, the number found on the way out; hence the block is
    // rebuilt for every call.
    p.face_num = kFaces;
    p.fas_enable = 1;
    p.frame_buf = KORA_BUFFER{s.frame.data(), 0, uint32_t(s.frame.size())};
    p.frame_size = KORA_IMG_SIZE{kW, kW, kH};
    p.feature_buf = KORA_BUFFER{(uint8_t *)o.features.data(), 0, uint32_t(o.features.size() * 4)};
    const int r = Queued ? kora_proc_task(KORA_TASK_FR, &p) : task_fr_proc(&p);
    o.face_num = p.face_num;
    // A mask of 7 has the low three bits set, one for each of the three faces. Changing kFaces
    // means changing this constant as well.
    return r == 0 && p.face_num == kFaces && p.feature_mask == 7 ? 0 : -1;
}

// Both comparisons are false for a NaN, so it becomes 0 and cannot reach the conversions to
// integer pixels.
float clamp01(float v) { return v > 0.0f ? (v > 1.0f ? 1.0f : v) : 0.0f; }

// Prepares a network's input from `fill`, flushed.
template <typename Fill>
int input_of(unsigned net, KORA_BUFFER *in, Fill fill) {
    KORA_IMG_SIZE g;
    if (network_get_input_desc(net, &g) != 0 || network_get_input(net, in) != 0) return -1;
    // fill receives a view of the network's own input buffer and writes the pixels in place,
    // whether it resizes, crops or aligns.
    KORA_IMAGE dst{in->va, g.stride, g.width, g.height};
    if (fill(dst, g) != 0) return -1;
    kora_flush_cache(in->va, in->size);
    return 0;
}

// The estimator takes a 16-bit width; the crops passed here come from a frame 1920 wide, so the
// value fits.
int pose(const KORA_POINT_U16 *pts, uint32_t width, float *a) {
    return hp_estimate_head_pose(pts, uint16_t(width), a);
}

// The floor: the same calls in the same order on the caller's thread,
// without the queue, the checks, the messages, the canvas test and the
// compaction.
int run_floor(Scene &s) {
    Outputs &o = s.floor;
    const KORA_IMAGE frame = s.image();
    // Detection.
    KORA_BUFFER in;
    if (input_of(kDet, &in, [&](KORA_IMAGE &dst, const KORA_IMG_SIZE &) {
            return img_resize_bl(&frame, &dst);
        }) != 0)
        return -1;
    YOLO_RESULT res[YOLO_MAX_RESULTS];
    KORA_BUFFER out{(uint8_t *)res, 0, sizeof res};
    if (network_forward(kDet, &in, &out) != 0) return -1;
    unsigned n = 0;
    // After the forward, out.size tells how many bytes of results there are, which gives the loop
    // its bound. The first three faces over the threshold are kept in the order the decoder
    // returned them.
    for (unsigned k = 0; k < out.size / sizeof(YOLO_RESULT) && n < kFaces; ++k)
        if (res[k].score >= kThresh && int(res[k].cls) == 1)
            o.boxes[n++] = KORA_BOX{clamp01(res[k].xmin), clamp01(res[k].ymin),
                                    clamp01(res[k].xmax), clamp01(res[k].ymax)};
    // With fewer faces the rest would do less work than the engine's side, so the run fails
    // instead of giving a time that is too short.
    if (n != kFaces) return -1;
    memset(o.faces, 0, sizeof o.faces);
    float lm_out[393];
    for (unsigned i = 0; i < n; ++i) {
        // Landmarks on the 9:16 box grown by 2.5 %.
        const KORA_BOX &b = o.boxes[i];
        KORA_BOX l = b;
        const float w = b.xmax - b.xmin, h = b.ymax - b.ymin;
        const float cx = b.xmin + 0.5f * w, cy = b.ymin + 0.5f * h;
        // The ratio is 9:16 in fractions of the frame, which is a square in pixels on a 16:9
        // frame. The shorter side grows about the centre, so the box never loses any of the face.
        if (w * 16.0f > h * 9.0f) {
            const float nh = w * 16.0f / 9.0f;
            l.ymin = cy - 0.5f * nh;
            l.ymax = cy + 0.5f * nh;
        } else {
            // Face 0 comes here, as 0.09 * 16 = 1.44 is below 0.22 * 9 = 1.98. Its width grows
            // from 0.09 to 0.12375, which is 237.6 pixels, the same as its height.
            const float nw = h * 9.0f / 16.0f;
            l.xmin = cx - 0.5f * nw;
            l.xmax = cx + 0.5f * nw;
        }
        l = KORA_BOX{clamp01(l.xmin), clamp01(l.ymin), clamp01(l.xmax), clamp01(l.ymax)};
        bbox_expand(&l, &l, 0.025f, 0.025f);
        // Size of the crop in frame pixels, truncated. The pose needs the points in these
        // proportions, not in those of the 96 x 128 network input.
        const uint32_t cw = uint32_t((l.xmax - l.xmin) * float(kW)),
                       ch = uint32_t((l.ymax - l.ymin) * float(kH));
        if (input_of(KORA_NET_FLM, &in, [&](KORA_IMAGE &dst, const KORA_IMG_SIZE &) {
                return image_crop_and_resize(&frame, &l, &dst, KORA_RESIZE_BL);
            }) != 0)
            return -1;
        // The buffer serves all three faces; clearing it keeps the points of the previous face
        // from being taken for this one's.
        memset(lm_out, 0, sizeof lm_out);
        KORA_BUFFER lo{(uint8_t *)lm_out, 0, sizeof lm_out};
        if (network_forward(KORA_NET_FLM, &in, &lo) != 0) return -1;
        KORA_FACE_INFO &f = o.faces[i];
        KORA_POINT_U16 pts[5];
        float kx[5], ky[5];
        for (int j = 0; j < 5; ++j) {
            kx[j] = clamp01(lm_out[kKeys[j] * 2]);
            ky[j] = clamp01(lm_out[kKeys[j] * 2 + 1]);
            // Key points in pixels of the crop, for the pose only. The fractions kx and ky are
            // kept for the frame positions further down.
            pts[j] = {uint16_t(uint32_t(float(cw) * kx[j])), uint16_t(uint32_t(float(ch) * ky[j]))};
        }
        float a[3];
        if (pose(pts, cw, a) != 0) return -1;
        f.yaw = a[1];
        // The estimator's pitch is offset by 90 degrees, so a[0] = 90 means a level head.
        f.pitch = a[0] - 90.0f;
        f.roll = a[2];
        // Turns crop fractions into frame pixels. It has to use l as it is after the expansion,
        // because that is the box the network's input was cut from.
        for (int j = 0; j < 5; ++j)
            f.landmarks[j] = {uint16_t(uint32_t((l.xmin + (l.xmax - l.xmin) * kx[j]) * float(kW))),
                              uint16_t(uint32_t((l.ymin + (l.ymax - l.ymin) * ky[j]) * float(kH)))};
    }
    KORA_POINT_U16 tpl[5];
    // The target points fit the 64 x 128 recognition input and are the same for every face, so
    // they are computed once before the loop.
    fcr_template_to_points(g_dst_flm_norm, kFrW, kFrH, tpl);
    for (unsigned i = 0; i < n; ++i) {
        const KORA_BOX &b = o.boxes[i];
        const KORA_FACE_INFO &f = o.faces[i];
        // Pose on the face crop.
        KORA_BOX e;
        // This crop grows from the detected box itself, without the 9:16 step, so it differs from
        // the landmark crop and the points must be converted again.
        bbox_expand(&b, &e, 0.025f, 0.025f);
        const uint32_t cw = uint32_t((e.xmax - e.xmin) * float(kW)),
                       ch = uint32_t((e.ymax - e.ymin) * float(kH));
        KORA_POINT_U16 pts[5];
        for (int j = 0; j < 5; ++j) {
            // The inverse of the landmark mapping: frame pixel to frame fraction, then to a
            // fraction of this crop. A point outside the crop is clamped to its edge, which keeps
            // the unsigned conversion in range.
            const float x =
                clamp01((float(f.landmarks[j].x) / float(kW) - e.xmin) / (e.xmax - e.xmin));
            const float y =
                clamp01((float(f.landmarks[j].y) / float(kH) - e.ymin) / (e.ymax - e.ymin));
            pts[j] = {uint16_t(uint32_t(x * float(cw))), uint16_t(uint32_t(y * float(ch)))};
        }
        float a[3];
        if (pose(pts, cw, a) != 0) return -1;
        KORA_FACE_QUALITY &q = o.q[i];
        memset(&q, 0, sizeof q);
        auto score = [](float v) {
            const double r = double(fabsf(v)) / 90.0;
            // 0 degrees scores 100, 45 scores 50 and 90 scores 0, with fractions cut off. The test
            // against 1 comes first because a larger angle would give a negative number, which
            // does not fit a uint8_t.
            return r > 1.0 ? uint8_t(0) : uint8_t((1.0 - r) * 100.0);
        };
        q.yaw_score = score(f.yaw);
        q.pitch_score = score(f.pitch);
        q.roll_score = score(f.roll);
        // Roll has no part in this mean. The sum is computed as int, so 100 + 100 does not
        // overflow, and the half is cut off: 81 and 90 give 85.
        q.angle_score = uint8_t((q.yaw_score + q.pitch_score) / 2);
        // Anti-spoof.
        KORA_BOX fb;
        fas_bbox_expand(&b, &fb, 2.7f);
        if (input_of(KORA_NET_FAS, &in, [&](KORA_IMAGE &dst, const KORA_IMG_SIZE &) {
                return image_crop_and_resize_bl(&frame, &fb, &dst);
            }) != 0)
            return -1;
        float fas[3] = {0, 0, 0};
        KORA_BUFFER fo{(uint8_t *)fas, 0, sizeof fas};
        // Written as a negated comparison so that a NaN is rejected as well.
        if (network_forward(KORA_NET_FAS, &in, &fo) != 0 || !(fas[1] > 0.75f)) return -1;
        // Alignment, grading, feature.
        KORA_POINT_U16 lm[5];
        memcpy(lm, f.landmarks, sizeof lm);
        // The aligned face is written directly into the recognition network's input. Grading
        // follows before the forward, and neither step between touches that buffer's contents from
        // here.
        if (input_of(KORA_NET_FR, &in, [&](KORA_IMAGE &dst, const KORA_IMG_SIZE &) {
                return fcr_face_correction(&frame, &dst, lm, tpl);
            }) != 0)
            return -1;
        const float angles[3] = {f.yaw, f.pitch, f.roll};
        kora_iqa(s.frame.data(), 1, uint32_t(fabsf((b.xmax - b.xmin) * float(kW))),
                 uint32_t(fabsf((b.ymax - b.ymin) * float(kH))), kW, kH, lm, angles, &q);
        // Each face owns 512 floats, or 2048 bytes, at i * 512; the size given to the forward
        // keeps it within that slot.
        float *feat = o.features.data() + i * 512;
        KORA_BUFFER ro{(uint8_t *)feat, 0, 2048};
        if (network_forward(KORA_NET_FR, &in, &ro) != 0) return -1;
        double sum = 0;
        for (int k = 0; k < 512; ++k) sum += double(feat[k]) * feat[k];
        // The small constant keeps an all-zero feature from dividing by zero; for any other it
        // leaves the length a hair under 1.
        const double inv = 1.0 / (sqrt(sum) + 0.000001);
        for (int k = 0; k < 512; ++k) feat[k] = float(feat[k] * inv);
    }
    o.face_num = uint16_t(n);
    return 0;
}

// The floor behind a bare hand-off: one server thread takes each request
// through a mutex, a condition variable and a semaphore and runs the
// direct calls, so that this side pays the two thread wake-ups that the
// engine's worker costs, and nothing else of the engine.
bench::Handoff<int> g_handoff([] { return run_floor(*g_scene); });

// The argument is unused because the server thread takes the scene from g_scene, the same object
// that BM_side passes.
int run_floor_handoff(Scene &) { return g_handoff.run(); }

template <bool Queued>
void check_once() {
    Scene &s = *g_scene;
    // Fills the grades with a pattern, so that bytes the task fails to write differ from the
    // floor's. It also wipes the grades left by the other mode, which writes to the same place.
    memset(&s.ours.q, 0xEE, sizeof s.ours.q);
    BENCH_REQUIRE(run_ours<Queued>(s) == 0, "the task failed");
    BENCH_REQUIRE(run_floor(s) == 0, "the direct calls failed");
    const Outputs &a = s.ours, &b = s.floor;
    for (unsigned i = 0; i < kFaces; ++i) {
        BENCH_REQUIRE(memcmp(&a.boxes[i], &b.boxes[i], sizeof(KORA_BOX)) == 0, "box %u", i);
        for (int j = 0; j < 5; ++j)
            BENCH_REQUIRE(
                abs(a.faces[i].landmarks[j].x - b.faces[i].landmarks[j].x) <= kLandmarkTol &&
                    abs(a.faces[i].landmarks[j].y - b.faces[i].landmarks[j].y) <= kLandmarkTol,
                "landmark %d of face %u", j, i);
        BENCH_REQUIRE(fabsf(a.faces[i].yaw - b.faces[i].yaw) <= kAngleTol &&
                          fabsf(a.faces[i].pitch - b.faces[i].pitch) <= kAngleTol &&
                          fabsf(a.faces[i].roll - b.faces[i].roll) <= kAngleTol,
                      "angles of face %u", i);
        const uint8_t *qa = (const uint8_t *)&a.q[i], *qb = (const uint8_t *)&b.q[i];
        // The record is compared as single bytes. They are promoted to int before the subtraction,
        // so the difference can be negative and abs works.
        for (size_t k = 0; k < sizeof(KORA_FACE_QUALITY); ++k)
            BENCH_REQUIRE(abs(qa[k] - qb[k]) <= kQualityTol, "quality byte %zu of face %u (%u, %u)",
                          k, i, qa[k], qb[k]);
    }
    // Equal grades alone would also pass if neither side had graded anything; this makes sure that
    // a real grade was produced.
    BENCH_REQUIRE(a.q[0].total != 0 && a.q[0].fas_flag == 0, "face 0 was not graded");
    bench::expect_near(a.features.data(), b.features.data(), a.features.size(), kFeatureTol,
                       "features");
    // The comparison compared something: different faces, different features.
    BENCH_REQUIRE(kora_cmp_face_feature(a.features.data(), a.features.data() + 512, 2048) < 0.99f,
                  "two faces gave the same feature");
}

template <int (*Run)(Scene &), bool Cold>
void BM_side(benchmark::State &st) {
    Scene &s = *g_scene;
    for (auto _ : st) {
        if (Cold) {
            // Evicting the caches takes time of its own, so the clock is stopped for it.
            st.PauseTiming();
            bench::evict_caches();
            st.ResumeTiming();
        }
        if (Run(s) != 0) {
            st.SkipWithError("run failed");
            // SkipWithError does not end a range-for loop by itself, so the break is needed to
            // stop further iterations.
            break;
        }
        benchmark::ClobberMemory();
    }
    // Three items per iteration, so the reported rate is faces per second, not frames.
    st.SetItemsProcessed(int64_t(st.iterations()) * kFaces);
    st.SetLabel(Run == run_ours<true>
                    ? "kora_proc_task(KORA_TASK_FR, TASK_FR_ALL): check, queue, on the worker "
                      "object detection, the landmark task, per face pose, anti-spoof, alignment, "
                      "grading, feature; back to the caller"
                : Run == run_ours<false>
                    ? "task_fr_proc(TASK_FR_ALL) on the caller's thread: the same without the queue"
                : Run == run_floor_handoff
                    ? "the direct calls below on a server thread behind a mutex, a condition "
                      "variable and a semaphore per request"
                    : "img_resize_bl + network_forward (detector), per face image_crop_and_resize "
                      "+ forward (landmarks) + 2 x hp_estimate_head_pose, image_crop_and_resize_bl "
                      "+ forward (anti-spoof), fcr_face_correction + kora_iqa + forward + "
                      "normalise; on the caller's thread");
}

// Registers four rows under one name prefix, so that each ours row stands beside the direct row
// with the same cache state. The last line has no semicolon; the caller supplies it. Cold rows get
// a short minimum time, because every iteration also pays for an eviction that is not counted.
#define FR_ROWS(name, ours)                                                                \
    BENCHMARK(BM_side<ours, false>)->Name(name "/ours/warm")->UseRealTime();               \
    BENCHMARK(BM_side<run_floor, false>)->Name(name "/direct/warm")->UseRealTime();        \
    BENCHMARK(BM_side<ours, true>)->Name(name "/ours/cold")->UseRealTime()->MinTime(0.05); \
    BENCHMARK(BM_side<run_floor, true>)->Name(name "/direct/cold")->UseRealTime()->MinTime(0.05)

FR_ROWS("fr_all_3_faces_1080p", run_ours<true>);
FR_ROWS("fr_all_3_faces_1080p_proc_only", run_ours<false>);
BENCHMARK(BM_side<run_ours<true>, false>)
    ->Name("fr_all_3_faces_1080p_vs_handoff/ours/warm")
    ->UseRealTime();
BENCHMARK(BM_side<run_floor_handoff, false>)
    ->Name("fr_all_3_faces_1080p_vs_handoff/handoff/warm")
    ->UseRealTime();

// Fills the fields common to all four descriptions and leaves the rest zero. The type is stored as
// a pointer, so the string must outlive the result; the callers pass literals.
NPUSIM_DESC_SPEC plain(uint32_t w, uint32_t h, const char *type) {
    NPUSIM_DESC_SPEC d;
    memset(&d, 0, sizeof d);
    d.input_width = int(w);
    d.input_height = int(h);
    d.version = 1.0;
    d.quant = 1;
    d.type = type;
    d.framework = "CAFFE";
    return d;
}

bool setup(Scene &s) {
    if (!s.root.ok()) return false;
    setenv("KORA_MODEL_ROOT", s.root.path().c_str(), 1);
    if (npusim_register_kernel("bench_fr_det", det_kernel, nullptr) != 0 ||
        npusim_register_kernel("bench_fr_lm", lm_kernel, nullptr) != 0 ||
        npusim_register_kernel("bench_fr_fas", fas_kernel, nullptr) != 0 ||
        npusim_register_kernel("bench_fr_rec", fr_kernel, nullptr) != 0)
        return false;
    // The model spec keeps a pointer to this vector's storage, so all layers must be added before
    // data() is taken, and the vector must live until the install.
    std::vector<NPUSIM_LAYER_SPEC> det_layers;
    for (int st : kStrides)
        det_layers.push_back(NPUSIM_LAYER_SPEC{uint32_t(kRec), (kDetW / st) * (kDetH / st), 3, 1,
                                               VENDOR_AI_ELEM_INT16, 12, nullptr});
    NPUSIM_MODEL_SPEC det{kDetW, kDetH, "bench_fr_det", 3, det_layers.data(), 0};
    NPUSIM_DESC_SPEC dd = plain(kDetW, kDetH, "YOLOV5");
    dd.yolo_key = "yolov5";
    dd.bottom_num = 3;
    dd.class_num = kClasses;
    dd.nms_threshold = 0.45;
    // Lower than the task's 0.5, so the decoder lets all three faces through and kThresh makes the
    // decision. The boxes do not overlap, so suppression removes none.
    dd.confindence_threshold = 0.1;
    // 98 points of two coordinates, the layout that lm_kernel writes and kKeys indexes.
    NPUSIM_LAYER_SPEC lm_layer{2, 98, 1, 1, VENDOR_AI_ELEM_INT16, 14, nullptr};
    NPUSIM_MODEL_SPEC lm{kLmW, kLmH, "bench_fr_lm", 1, &lm_layer, 0};
    NPUSIM_LAYER_SPEC fas_layer{3, 1, 1, 1, VENDOR_AI_ELEM_INT16, 12, nullptr};
    NPUSIM_MODEL_SPEC fas{kFasW, kFasH, "bench_fr_fas", 1, &fas_layer, 0};
    NPUSIM_LAYER_SPEC rec_layer{512, 1, 1, 1, VENDOR_AI_ELEM_INT16, 14, nullptr};
    NPUSIM_MODEL_SPEC rec{kFrW, kFrH, "bench_fr_rec", 1, &rec_layer, 0};
    const NPUSIM_DESC_SPEC ld = plain(kLmW, kLmH, "MOVENET"), fd = plain(kFasW, kFasH, "MOVENET"),
                           rd = plain(kFrW, kFrH, "MOVENET");
    using kora::net::model_path;
    if (npusim_model_install(nullptr, model_path(kDet), &det, &dd) != 0 ||
        npusim_model_install(nullptr, model_path(kora::net::kFaceLandmark), &lm, &ld) != 0 ||
        npusim_model_install(nullptr, model_path(kora::net::kAntiSpoof), &fas, &fd) != 0 ||
        npusim_model_install(nullptr, model_path(kora::net::kFaceRecognition), &rec, &rd) != 0)
        return false;
    if (kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD) | KORA_TASK_FLAG(KORA_TASK_FLM) |
                      KORA_TASK_FLAG(KORA_TASK_FR)) != 0)
        return false;
    // All four networks must be loaded before either side runs, since run_floor calls them
    // directly and loads nothing itself.
    for (unsigned id :
         {kDet, unsigned(KORA_NET_FLM), unsigned(KORA_NET_FAS), unsigned(KORA_NET_FR)}) {
        KORA_LOAD_PARAM load = {id, 0, 0};
        if (kora_proc_task(KORA_TASK_LOAD, &load) != 0) return false;
    }
    return true;
}

// Leaves the scene to main, which deletes it afterwards, so the model directory is still there
// while the engine shuts down.
void teardown() {
    kora_ctx_deinit();
    for (const char *k : {"bench_fr_det", "bench_fr_lm", "bench_fr_fas", "bench_fr_rec"})
        npusim_register_kernel(k, nullptr, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    tessa_set_msg_sink(quiet, nullptr);
    g_scene = new Scene;
    if (!setup(*g_scene)) {
        fprintf(stderr, "bench_fr: setup failed\n");
        teardown();
        delete g_scene;
        return 1;
    }
    // Both ways of calling the task are compared with the direct calls before any timing starts,
    // and before the server thread exists, so nothing else touches the scene meanwhile.
    check_once<true>();
    check_once<false>();
    if (!g_handoff.start()) {
        fprintf(stderr, "bench_fr: no server thread\n");
        teardown();
        delete g_scene;
        return 1;
    }
    const int r = bench::run(
        argc, argv,
        "A 1920 x 1080 NV12 frame of random bytes (16:9, so no canvas) with three faces; stand-in "
        "networks whose kernels read their inputs: a 640 x 384 YOLOV5 detector, the 96 x 128 "
        "landmark network, the 64 x 64 anti-spoof network and the 64 x 128 recognition network "
        "(block means of the aligned face). Both sides run the same primitives and forwards in the "
        "same order; ours adds the engine's hand-off to the worker, the record checks, the "
        "detector's class mapping, the landmark task's bookkeeping and the compaction. Outputs "
        "compared before timing: boxes exactly, landmarks within 1 pixel, angles within 0.05 "
        "degrees, quality bytes within 1, features within 1e-5 (exact on x86-64).");
    // The server thread runs run_floor on g_scene, so it has to end before the engine is shut down
    // and the scene is deleted.
    g_handoff.finish();
    teardown();
    delete g_scene;
    return r;
}
