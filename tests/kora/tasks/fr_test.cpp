// The face recognition task through kora_proc_task.  The recognition
// network's kernel computes its feature from the pixels it is given (the
// zero-mean 4 x 4 block means of the aligned face), so a feature only
// matches another when the same face reached the network; the anti-spoof
// network answers queued scores and records its inputs; detection and
// landmarks use the test detector and the spot-finding landmark kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kora/core/kora.h"
#include "kora/geometry/align_internal.h"
#include "kora/network/model_fixture.h"
#include "support/detector_model.h"
#include "support/face_models.h"
#include "support/guarded_buffer.h"
#include "support/msg_capture.h"

namespace {

using namespace face_models;

constexpr uint32_t kFrW = 64, kFrH = 128;  // recognition input
constexpr uint32_t kFasW = 48, kFasH = 48;
constexpr uint32_t kLmW = 96, kLmH = 128;
constexpr uint8_t kBackground = 65;

// The feature of an aligned face: the 16 x 32 means of its 4 x 4 luma
// blocks, less their mean, / 255.
void patch_feature(const uint8_t *luma, uint32_t stride, float *out) {
    double mean = 0;
    for (uint32_t by = 0; by < 32; ++by)
        for (uint32_t bx = 0; bx < 16; ++bx) {
            unsigned s = 0;
            for (uint32_t y = 0; y < 4; ++y)
                for (uint32_t x = 0; x < 4; ++x) s += luma[(by * 4 + y) * stride + bx * 4 + x];
            out[by * 16 + bx] = float(s) / 16.0f / 255.0f;
            mean += out[by * 16 + bx];
        }
    mean /= 512.0;
    for (int i = 0; i < 512; ++i) out[i] -= float(mean);
}

struct FeatKernel {
    Seen seen;
};

int feat_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t, void *user) {
    auto *k = static_cast<FeatKernel *>(user);
    k->seen.record(in);
    if (in->width != kFrW || in->height != kFrH || out[0].count != 512) return -1;
    patch_feature(k->seen.luma.data(), kFrW, out[0].data);
    return 0;
}

// The feature the task should return for what the network saw: quantised
// as the output layer carries it, then normalised.
std::vector<float> expected_feature(const Seen &s) {
    std::vector<float> f(512);
    patch_feature(s.luma.data(), s.width, f.data());
    double n = 0;
    for (float &v : f) {
        v = q14(v);
        n += double(v) * v;
    }
    for (float &v : f) v = float(v / (std::sqrt(n) + 1e-6));
    return f;
}

// A textured face of identity `id` filling (x, y, w, h): the texture is a
// function of the position within the face, so a face drawn larger or
// elsewhere is the same face.  Its luma stays within 30..100.
void draw_face(Frame &f, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int id) {
    const double pi2 = 6.283185307179586;
    const double a[2][6] = {{2, 1, 0.0, 1, -2, 0.5}, {1, 3, 1.3, 3, 1, 2.1}};
    const double *c = a[id];
    for (uint32_t r = y; r < y + h; ++r)
        for (uint32_t q = x; q < x + w; ++q) {
            const double u = (q + 0.5 - x) / w, v = (r + 0.5 - y) / h;
            const double t = 0.5 * sin(pi2 * (c[0] * u + c[1] * v) + c[2]) +
                             0.5 * sin(pi2 * (c[3] * u + c[4] * v) + c[5]);
            *f.y(q, r) = uint8_t(lround(65 + 35 * t));
        }
}

void fill_background(Frame &f) {
    for (uint32_t r = 0; r < f.height; ++r) memset(f.y(0, r), kBackground, f.width);
}

// Landmarks of a face drawn at (x, y, w, h), where a frontal face has them.
constexpr float kLmAt[5][2] = {
    {0.3f, 0.38f}, {0.7f, 0.38f}, {0.5f, 0.58f}, {0.34f, 0.78f}, {0.66f, 0.78f}};

struct Face {
    uint32_t x, y, w, h;
    KORA_BOX box(const Frame &f) const {
        return KORA_BOX{float(x) / float(f.width), float(y) / float(f.height),
                        float(x + w) / float(f.width), float(y + h) / float(f.height)};
    }
    KORA_FACE_INFO info() const {
        KORA_FACE_INFO fi;
        memset(&fi, 0, sizeof fi);
        for (int j = 0; j < 5; ++j)
            fi.landmarks[j] = {uint16_t(x + uint32_t(kLmAt[j][0] * float(w))),
                               uint16_t(y + uint32_t(kLmAt[j][1] * float(h)))};
        return fi;
    }
};

float cmp(const float *a, const float *b) { return kora_cmp_face_feature(a, b, 2048); }

// Caller's arrays for up to n faces, and a feature buffer that ends at an
// inaccessible page.
struct Io {
    std::vector<KORA_BOX> boxes, out_boxes;
    std::vector<KORA_FACE_INFO> faces, out_faces;
    std::vector<KORA_FACE_QUALITY> q;
    std::unique_ptr<test_support::GuardedBuf> feat;
    explicit Io(size_t n) : boxes(n), out_boxes(n), faces(n), out_faces(n), q(n) {
        feat.reset(new test_support::GuardedBuf(n * 2048));
        memset(feat->data(), 0x5A, n * 2048);
        memset(q.data(), 0xEE, n * sizeof(KORA_FACE_QUALITY));
    }
    const float *feature(size_t k) const { return (const float *)(feat->data() + k * 2048); }
};

class Fr : public ::testing::Test {
protected:
    void SetUp() override {
        KernelModel fr("fr_feat", kFrW, kFrH, 512, 1);
        root_.install(kora::net::model_path(KORA_NET_FR), fr.spec, &fr.desc);
        npusim_register_kernel("fr_feat", feat_kernel, &feat_);
        fas_.install(kora::net::model_path(KORA_NET_FAS), root_.dir().c_str());
        install_landmarks(root_, kLmW, kLmH, 0);
        det_.install(kora::net::model_path(kora::net::kMot), DetectorDesc(), root_.dir().c_str());
        ASSERT_EQ(kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD) | KORA_TASK_FLAG(KORA_TASK_FR) |
                                KORA_TASK_FLAG(KORA_TASK_FLM)),
                  0);
        ASSERT_EQ(load(KORA_NET_FR), 0);
    }
    void TearDown() override {
        kora_ctx_deinit();
        npusim_register_kernel("fr_feat", nullptr, nullptr);
        EXPECT_EQ(npusim_nets_open(), 0u);
    }
    KORA_FR_PARAM param(uint32_t type, Frame &frame, Io &io, size_t n) {
        KORA_FR_PARAM p;
        memset(&p, 0, sizeof p);
        p.fr_type = type;
        p.od_thresh = 0.5f;
        p.boxes = io.boxes.data();
        p.faces = io.faces.data();
        p.qualities = io.q.data();
        p.face_num = uint16_t(n);
        p.frame_buf = frame.buffer();
        p.frame_size = frame.size();
        p.feature_buf = KORA_BUFFER{io.feat->data(), 0, uint32_t(io.feat->size())};
        return p;
    }
    // Faces given to TASK_FR_NO_DET.
    static void give(Io &io, const Frame &frame, const std::vector<Face> &faces) {
        for (size_t k = 0; k < faces.size(); ++k) {
            io.boxes[k] = faces[k].box(frame);
            io.faces[k] = faces[k].info();
        }
    }
    ModelRoot root_;
    FeatKernel feat_;
    TestClassifier fas_{"fr_fas", kFasW, kFasH, 3};
    TestDetector det_{"fr_od", 640, 384};
    Kernels face_kernels_;
};

double norm(const float *v) {
    double n = 0;
    for (int i = 0; i < 512; ++i) n += double(v[i]) * v[i];
    return std::sqrt(n);
}

// One face image to a feature: as it is (the network's geometry), resized,
// or aligned with its landmarks; the feature is the kernel's, normalised,
// and the model version is the descriptor's.
TEST_F(Fr, OnlyTurnsOneFaceImageIntoAUnitFeature) {
    struct Case {
        uint32_t w, h;
        bool correct;
    } cases[] = {{kFrW, kFrH, false}, {100, 150, false}, {120, 160, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.correct ? " aligned" : ""));
        Frame img(c.w, c.h);
        fill_background(img);
        draw_face(img, c.w / 8, c.h / 8, c.w * 3 / 4, c.h * 3 / 4, 0);
        Io io(1);
        const Face face{c.w / 8, c.h / 8, c.w * 3 / 4, c.h * 3 / 4};
        io.faces[0] = face.info();
        KORA_FR_PARAM p = param(TASK_FR_ONLY, img, io, 1);
        p.face_correct = c.correct;
        ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &p), 0);
        EXPECT_EQ(p.model_version, 15);  // "version" 1.5

        // What the network saw: the image, its resize, or its alignment.
        Frame want(kFrW, kFrH);
        KORA_IMAGE src = img.image(), dst = want.image();
        if (c.correct) {
            KORA_POINT_U16 tpl[5];
            fcr_template_to_points(g_dst_flm_norm, kFrW, kFrH, tpl);
            ASSERT_EQ(fcr_face_correction(&src, &dst, io.faces[0].landmarks, tpl), 0);
        } else {
            ASSERT_EQ(img_resize_bl(&src, &dst), 0);
        }
        ASSERT_EQ(feat_.seen.luma.size(), size_t(kFrW) * kFrH);
        EXPECT_EQ(memcmp(feat_.seen.luma.data(), want.data(), feat_.seen.luma.size()), 0);
        const std::vector<float> e = expected_feature(feat_.seen);
        for (int i = 0; i < 512; ++i) ASSERT_NEAR(io.feature(0)[i], e[i], 1e-6) << i;
        EXPECT_NEAR(norm(io.feature(0)), 1.0, 1e-5);
    }
}

// The same face in two frames, shifted and scaled, matches; two different
// faces do not.
TEST_F(Fr, SameFaceMatchesAcrossFramesOtherFacesDoNot) {
    Frame a(640, 360), b(800, 600);
    fill_background(a);
    fill_background(b);
    const Face a0{100, 60, 120, 150}, a1{400, 100, 100, 125}, b0{300, 200, 168, 210};
    draw_face(a, a0.x, a0.y, a0.w, a0.h, 0);
    draw_face(a, a1.x, a1.y, a1.w, a1.h, 1);
    draw_face(b, b0.x, b0.y, b0.w, b0.h, 0);
    Io ia(2), ib(1);
    give(ia, a, {a0, a1});
    give(ib, b, {b0});
    KORA_FR_PARAM pa = param(TASK_FR_NO_DET, a, ia, 2), pb = param(TASK_FR_NO_DET, b, ib, 1);
    ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &pa), 0);
    ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &pb), 0);
    ASSERT_EQ(pa.face_num, 2);
    ASSERT_EQ(pb.face_num, 1);
    EXPECT_EQ(pa.feature_mask, 3);
    EXPECT_EQ(pa.model_version, 15);
    EXPECT_NEAR(norm(ia.feature(0)), 1.0, 1e-5);
    EXPECT_GT(cmp(ia.feature(0), ib.feature(0)), 0.95f);
    EXPECT_LT(cmp(ia.feature(0), ia.feature(1)), 0.5f);
    EXPECT_LT(cmp(ia.feature(1), ib.feature(0)), 0.5f);
    // Graded faces: the quality bytes are the grading's, not the sentinel.
    EXPECT_NE(ia.q[0].total, 0xEE);
    EXPECT_EQ(ia.q[0].fas_flag, 0);
}

// A face 20 pixels wide is dropped without a message; the faces after it
// move up.
TEST_F(Fr, SizeGateDropsSmallFacesSilently) {
    Frame f(640, 360);
    fill_background(f);
    const Face small{50, 50, 20, 60}, big{300, 80, 120, 150};
    draw_face(f, big.x, big.y, big.w, big.h, 1);
    Io io(2);
    give(io, f, {small, big});
    KORA_FR_PARAM p = param(TASK_FR_NO_DET, f, io, 2);
    MsgCapture cap;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &p), 0);
    EXPECT_EQ(p.face_num, 1);
    EXPECT_EQ(p.feature_mask, 1);
    EXPECT_FLOAT_EQ(io.boxes[0].xmin, big.box(f).xmin);
    for (const CapturedMsg &m : cap.messages())
        EXPECT_EQ(m.function.rfind("task_fr", 0), std::string::npos)
            << m.function << ": " << m.text;
}

// The angle filter drops a face turned by 25 degrees with the angles in its
// message, and back faces; without the filter the same face is encoded and
// its angle scores are (1 - angle / 90) x 100.
TEST_F(Fr, AngleFilterAndAngleScores) {
    Frame f(640, 360);
    fill_background(f);
    const Face face{200, 80, 120, 150};
    draw_face(f, face.x, face.y, face.w, face.h, 0);
    struct Case {
        float yaw, pitch, fcls0;
        uint8_t filter;
        const char *dropped;  // the message, or null when kept
    } cases[] = {
        {25, 0, 0, 1, "filted by angle 25.00 0.00 0.00."},
        {0, 0, 0.9f, 1, "filted by back face."},
        {0, 0, 0, 1, nullptr},
        {25, 0, 0, 0, nullptr},
        {45, 9, 0.9f, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "yaw " << c.yaw << " filter " << int(c.filter));
        Io io(1);
        give(io, f, {face});
        io.faces[0].yaw = c.yaw;
        io.faces[0].pitch = c.pitch;
        io.faces[0].fcls_score[0] = c.fcls0;
        io.faces[0].fcls_score[1] = 0.1f;
        KORA_FR_PARAM p = param(TASK_FR_NO_DET, f, io, 1);
        p.angle_filter = c.filter;
        MsgCapture cap;
        ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &p), 0);
        if (c.dropped) {
            EXPECT_EQ(p.face_num, 0);
            EXPECT_EQ(p.feature_mask, 0);
            EXPECT_TRUE(cap.has(c.dropped, 1, "task_fr_get_flm_angle"));
            EXPECT_TRUE(cap.has("task_fr_get_flm_angle error", 3));
            continue;
        }
        ASSERT_EQ(p.face_num, 1);
        EXPECT_EQ(p.feature_mask, 1);
        EXPECT_NEAR(norm(io.feature(0)), 1.0, 1e-5);
        const uint8_t yaw = uint8_t((1.0 - c.yaw / 90.0) * 100.0);
        const uint8_t pitch = uint8_t((1.0 - c.pitch / 90.0) * 100.0);
        EXPECT_EQ(io.q[0].yaw_score, yaw);
        EXPECT_EQ(io.q[0].pitch_score, pitch);
        EXPECT_EQ(io.q[0].roll_score, 100);
        EXPECT_EQ(io.q[0].angle_score, (yaw + pitch) / 2);
    }
    // The case from the field: yaw 45, pitch 9.
    Io io(1);
    give(io, f, {face});
    io.faces[0].yaw = 45;
    io.faces[0].pitch = 9;
    KORA_FR_PARAM p = param(TASK_FR_NO_DET, f, io, 1);
    ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &p), 0);
    EXPECT_EQ(io.q[0].yaw_score, 50);
    EXPECT_EQ(io.q[0].pitch_score, 90);
    EXPECT_EQ(io.q[0].angle_score, 70);
}

// The anti-spoof network sees the face grown by 2.7; 0.75 flags the face,
// which stays without a feature, and 0.76 lets it through.
TEST_F(Fr, AntiSpoofThreshold) {
    ASSERT_EQ(load(KORA_NET_FAS), 0);
    Frame f(640, 360);
    fill_background(f);
    const Face f0{100, 60, 120, 150}, f1{400, 100, 100, 125};
    draw_face(f, f0.x, f0.y, f0.w, f0.h, 0);
    draw_face(f, f1.x, f1.y, f1.w, f1.h, 1);
    Io io(2);
    give(io, f, {f0, f1});
    const KORA_BOX asked = io.boxes[0];
    KORA_FR_PARAM p = param(TASK_FR_NO_DET, f, io, 2);
    p.fas_enable = 1;
    fas_.queue_scores({{0.1f, 0.75f, 0.0f}, {0.1f, 0.76f, 0.0f}});
    const unsigned runs = feat_.seen.runs;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &p), 0);
    ASSERT_EQ(p.face_num, 2);
    EXPECT_EQ(p.feature_mask, 3);
    EXPECT_EQ(io.q[0].fas_flag, 1);
    EXPECT_EQ(io.q[1].fas_flag, 0);
    EXPECT_EQ(feat_.seen.runs - runs, 1u);
    // The flagged face has no feature (its slot is cleared) and no grades.
    for (int i = 0; i < 512; ++i) ASSERT_EQ(io.feature(0)[i], 0.0f);
    EXPECT_EQ(io.q[0].total, 0);
    EXPECT_EQ(io.q[0].sharpness, 0);
    EXPECT_NEAR(norm(io.feature(1)), 1.0, 1e-5);

    const std::vector<TestFrame> seen = fas_.frames();
    ASSERT_EQ(seen.size(), 2u);
    KORA_BOX grown;
    fas_bbox_expand(&asked, &grown, 2.7f);
    Frame want(kFasW, kFasH);
    KORA_IMAGE src = f.image(), dst = want.image();
    ASSERT_EQ(image_crop_and_resize_bl(&src, &grown, &dst), 0);
    for (uint32_t y = 0; y < kFasH; ++y)
        ASSERT_EQ(memcmp(&seen[0].bytes[size_t(y) * seen[0].line_ofs], want.y(0, y), kFasW), 0)
            << y;
}

// Face images: a face box twice as high as wide is widened to the square
// output where the frame allows; in a frame too narrow the crop is cut
// shorter when the face still fits, else the picture is letterboxed left
// and right, with black bands.
TEST_F(Fr, LetterboxedFaceImages) {
    constexpr uint32_t kOut = 112;
    enum Fit { kWidened, kShortened, kPadded };
    struct Case {
        uint32_t fw, fh;
        Face face;
        Fit fit;
    } cases[] = {{640, 360, {300, 100, 40, 80}, kWidened},
                 {160, 360, {40, 100, 80, 120}, kShortened},
                 {160, 360, {40, 60, 80, 240}, kPadded}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fw << "x" << c.fh << " fit " << int(c.fit));
        Frame f(c.fw, c.fh);
        fill_background(f);
        draw_face(f, c.face.x, c.face.y, c.face.w, c.face.h, 0);
        for (uint32_t y = 0; y < c.fh / 2; ++y)
            for (uint32_t x = 0; x + 1 < c.fw; x += 2) {
                f.uv(x, y)[0] = uint8_t(60 + x % 50);
                f.uv(x, y)[1] = uint8_t(160 + y % 40);
            }
        Io io(1);
        give(io, f, {c.face});
        KORA_FR_PARAM p = param(TASK_FR_NO_DET, f, io, 1);
        const size_t slot = size_t(kOut) * kOut * 3 / 2;
        test_support::GuardedBuf img(slot);
        memset(img.data(), 0x77, slot);
        p.face_img_buf = KORA_BUFFER{img.data(), 0, uint32_t(slot)};
        p.face_img_size = KORA_IMG_SIZE{kOut, kOut, kOut};
        p.out_boxes = io.out_boxes.data();
        p.out_faces = io.out_faces.data();
        ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &p), 0);
        ASSERT_EQ(p.face_num, 1);

        // The crop: the box grown by 20 %, widened about itself to the
        // output's shape within the frame.
        const KORA_BOX fb = c.face.box(f);
        KORA_BOX b;
        bbox_expand(&fb, &b, 0.2f, 0.2f);
        const float bw = b.xmax - b.xmin, bh = b.ymax - b.ymin;
        const float pw = bw * float(c.fw), ph = bh * float(c.fh);
        float k = ph / pw;
        if (bw * k > 1.0f) k = 1.0f / bw;
        const float d = float((k - 1.0) * 0.5) * bw;
        float x0 = std::max(0.0f, b.xmin - d), x1 = x0 + bw + 2 * d;
        if (x1 > 1.0f) {
            x1 = 1.0f;
            x0 = std::max(0.0f, 1.0f - bw - 2 * d);
        }
        KORA_BOX crop{x0, b.ymin, x1, b.ymax};
        uint32_t rw =
            std::min<uint32_t>(uint32_t(ceilf(float(kOut) * (x1 - x0) * float(c.fw) / ph)), kOut);
        EXPECT_EQ(c.fit == kWidened, rw == kOut);
        if (c.fit == kShortened) {
            // The height that matches the output's shape, about the face.
            const float nh = bh * float(rw) / float(kOut);
            ASSERT_GT(nh, fb.ymax - fb.ymin);
            crop.ymin = std::max(0.0f, (fb.ymin + fb.ymax - nh) / 2);
            crop.ymax = std::min(crop.ymin + nh, 1.0f);
            crop.ymin = crop.ymax - nh;
            rw = kOut;
        }
        const uint32_t left = ((kOut - rw) / 2) & ~1u;
        Frame want(rw, kOut);
        KORA_IMAGE src = f.image(), dst = want.image();
        ASSERT_EQ(image_crop_and_resize_bl(&src, &crop, &dst), 0);
        const uint8_t *chroma = img.data() + size_t(kOut) * kOut;
        for (uint32_t y = 0; y < kOut; ++y) {
            const uint8_t *row = img.data() + size_t(y) * kOut;
            ASSERT_EQ(memcmp(row + left, want.y(0, y), rw), 0) << "row " << y;
            for (uint32_t x = 0; x < kOut; ++x)
                if (x < left || x >= left + rw) {
                    ASSERT_EQ(row[x], 0) << x << "," << y;
                }
        }
        for (uint32_t y = 0; y < kOut / 2; ++y) {
            const uint8_t *row = chroma + size_t(y) * kOut;
            ASSERT_EQ(memcmp(row + left, want.uv(0, y), rw & ~1u), 0) << "chroma row " << y;
            for (uint32_t x = 0; x < kOut; ++x)
                if (x < left || x >= left + (rw & ~1u)) {
                    ASSERT_EQ(row[x], 128) << x << "," << y;
                }
        }
        // The face box and landmarks within the image.
        const float sx = crop.xmax - crop.xmin, sy = crop.ymax - crop.ymin;
        auto mx = [&](float v) {
            return (float(left) + (v - crop.xmin) / sx * float(rw)) / float(kOut);
        };
        EXPECT_NEAR(io.out_boxes[0].xmin, mx(fb.xmin), 1e-5);
        EXPECT_NEAR(io.out_boxes[0].xmax, mx(fb.xmax), 1e-5);
        EXPECT_NEAR(io.out_boxes[0].ymin, (fb.ymin - crop.ymin) / sy, 1e-5);
        EXPECT_NEAR(io.out_boxes[0].ymax, (fb.ymax - crop.ymin) / sy, 1e-5);
        const KORA_FACE_INFO info = c.face.info();
        for (int j = 0; j < 5; ++j) {
            const float lx =
                (float(info.landmarks[j].x) / float(c.fw) - crop.xmin) / sx * float(rw);
            const float ly =
                (float(info.landmarks[j].y) / float(c.fh) - crop.ymin) / sy * float(kOut);
            EXPECT_NEAR(io.out_faces[0].landmarks[j].x, float(left) + lx, 1.0f) << j;
            EXPECT_NEAR(io.out_faces[0].landmarks[j].y, ly, 1.0f) << j;
        }
    }
}

// A face box whose expanded box is wider than the output's shape: its y
// range is heightened as far as the frame allows, its x range stays the
// expanded box's, and what is missing is padded top and bottom, the top
// band rounded down to even.  The face of the field, 200 x 100 in a
// 480 x 180 frame into 64 x 48.
TEST_F(Fr, WideFaceImagesKeepTheirWidthAndArePaddedTopAndBottom) {
    constexpr uint32_t kOw = 64, kOh = 48;
    Frame f(480, 180);
    fill_background(f);
    const Face face{140, 40, 200, 100};
    draw_face(f, face.x, face.y, face.w, face.h, 0);
    for (uint32_t y = 0; y < f.height / 2; ++y)
        for (uint32_t x = 0; x + 1 < f.width; x += 2) {
            f.uv(x, y)[0] = uint8_t(60 + x % 50);
            f.uv(x, y)[1] = uint8_t(160 + y % 40);
        }
    Io io(1);
    give(io, f, {face});
    KORA_FR_PARAM p = param(TASK_FR_NO_DET, f, io, 1);
    const size_t slot = size_t(kOw) * kOh * 3 / 2;
    test_support::GuardedBuf img(slot);
    memset(img.data(), 0x77, slot);
    p.face_img_buf = KORA_BUFFER{img.data(), 0, uint32_t(slot)};
    p.face_img_size = KORA_IMG_SIZE{kOw, kOw, kOh};
    p.out_boxes = io.out_boxes.data();
    p.out_faces = io.out_faces.data();
    ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &p), 0);
    ASSERT_EQ(p.face_num, 1);

    const KORA_BOX fb = face.box(f);
    KORA_BOX b;
    bbox_expand(&fb, &b, 0.2f, 0.2f);
    const float bw = b.xmax - b.xmin, bh = b.ymax - b.ymin;
    const float pw = bw * 480.0f, ph = bh * 180.0f;
    ASSERT_GE(pw * kOh, ph * kOw);  // the wide case
    float k = (pw * kOh) / (ph * kOw);
    if (bh * k > 1.0f) k = 1.0f / bh;
    const float d = float((k - 1.0) * 0.5) * bh;
    float y0 = std::max(0.0f, b.ymin - d), y1 = y0 + bh + 2 * d;
    if (y1 > 1.0f) {
        y1 = 1.0f;
        y0 = std::max(0.0f, 1.0f - bh - 2 * d);
    }
    const uint32_t rh =
        std::min<uint32_t>(uint32_t(ceilf(float(kOw) * (y1 - y0) * 180.0f / pw)), kOh);
    ASSERT_EQ(rh, 42u);
    const uint32_t top = ((kOh - rh) / 2) & ~1u;
    EXPECT_NEAR(io.out_boxes[0].xmin, 0.1429f, 1e-4);
    EXPECT_NEAR(io.out_boxes[0].xmax, 0.8571f, 1e-4);
    EXPECT_NEAR(io.out_boxes[0].ymin, (float(top) + (fb.ymin - y0) / (y1 - y0) * rh) / kOh, 1e-5);
    EXPECT_NEAR(io.out_boxes[0].ymax, (float(top) + (fb.ymax - y0) / (y1 - y0) * rh) / kOh, 1e-5);
    const KORA_FACE_INFO info = face.info();
    for (int j = 0; j < 5; ++j) {
        const float lx = (float(info.landmarks[j].x) / 480.0f - b.xmin) / bw * float(kOw);
        const float ly = (float(info.landmarks[j].y) / 180.0f - y0) / (y1 - y0) * float(rh);
        EXPECT_NEAR(io.out_faces[0].landmarks[j].x, lx, 1.0f) << j;
        EXPECT_NEAR(io.out_faces[0].landmarks[j].y, float(top) + ly, 1.0f) << j;
    }

    // The picture: the expanded box's columns over the heightened rows,
    // scaled to 64 x 42, between black bands (neutral chroma).
    const KORA_BOX crop{b.xmin, y0, b.xmax, y1};
    Frame want(kOw, rh);
    KORA_IMAGE src = f.image(), dst = want.image();
    ASSERT_EQ(image_crop_and_resize_bl(&src, &crop, &dst), 0);
    for (uint32_t y = 0; y < kOh; ++y) {
        const uint8_t *row = img.data() + size_t(y) * kOw;
        if (y >= top && y < top + rh) {
            ASSERT_EQ(memcmp(row, want.y(0, y - top), kOw), 0) << "row " << y;
        } else {
            for (uint32_t x = 0; x < kOw; ++x) ASSERT_EQ(row[x], 0) << x << "," << y;
        }
    }
    const uint8_t *chroma = img.data() + size_t(kOw) * kOh;
    for (uint32_t y = 0; y < kOh / 2; ++y) {
        const uint8_t *row = chroma + size_t(y) * kOw;
        if (y >= top / 2 && y < (top + rh) / 2) {
            ASSERT_EQ(memcmp(row, want.uv(0, y - top / 2), kOw), 0) << "chroma row " << y;
        } else {
            for (uint32_t x = 0; x < kOw; ++x) ASSERT_EQ(row[x], 128) << x << "," << y;
        }
    }
}

// The records use only the address of the face image buffer: callers that
// leave its size 0 get the face images, features and grades of callers
// that give it, with the buffer exactly as large as its slots (against an
// inaccessible page).
TEST_F(Fr, FaceImageSizeLeftZero) {
    ASSERT_EQ(load(kora::net::kMot), 0);
    ASSERT_EQ(load(KORA_NET_FLM), 0);
    ASSERT_EQ(load(KORA_NET_FAS), 0);
    Frame f(1920, 1080);
    fill_background(f);
    const Face faces[2] = {{200, 300, 160, 200}, {800, 200, 300, 150}};
    std::vector<TestDetection> dets;
    for (int k = 0; k < 2; ++k) {
        const Face &fc = faces[k];
        draw_face(f, fc.x, fc.y, fc.w, fc.h, k);
        const KORA_FACE_INFO fi = fc.info();
        for (int j = 0; j < 5; ++j)
            f.rect(fi.landmarks[j].x - 2u, fi.landmarks[j].y - 2u, 4, 4, 255);
        dets.push_back({fc.box(f), 0.9f - 0.1f * float(k), 1});
    }
    det_.set_detections(dets);
    struct Case {
        const char *name;
        uint32_t type;
        KORA_IMG_SIZE img;
        uint8_t fas, outs;
    } cases[] = {
        {"given faces, square images", TASK_FR_NO_DET, {112, 112, 112}, 0, 1},
        {"given faces, odd images with wider rows", TASK_FR_NO_DET, {120, 111, 57}, 0, 1},
        {"given faces, anti-spoof", TASK_FR_NO_DET, {64, 64, 48}, 1, 0},
        {"detected faces", TASK_FR_ALL, {112, 112, 112}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t slots = 2 * size_t(even_up(c.img.stride)) * even_up(c.img.height) * 3 / 2;
        std::vector<std::vector<uint8_t>> imgs, feats;
        std::vector<std::vector<KORA_BOX>> out_boxes;
        std::vector<std::vector<KORA_FACE_QUALITY>> grades;
        for (bool sized : {true, false}) {
            Io io(2);
            if (c.type == TASK_FR_NO_DET) give(io, f, {faces[0], faces[1]});
            KORA_FR_PARAM p = param(c.type, f, io, 2);
            test_support::GuardedBuf img(slots);
            memset(img.data(), 0x77, slots);
            p.face_img_buf = KORA_BUFFER{img.data(), 0, sized ? uint32_t(slots) : 0u};
            p.face_img_size = c.img;
            p.fas_enable = c.fas;
            if (c.fas) fas_.queue_scores({{0.1f, 0.9f, 0.0f}, {0.1f, 0.2f, 0.0f}});
            if (c.outs) {
                p.out_boxes = io.out_boxes.data();
                p.out_faces = io.out_faces.data();
            }
            ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &p), 0) << sized;
            ASSERT_EQ(p.face_num, 2) << sized;
            EXPECT_EQ(p.feature_mask, 3) << sized;
            imgs.push_back(img.bytes());
            feats.push_back(io.feat->bytes());
            out_boxes.push_back(io.out_boxes);
            grades.push_back(io.q);
        }
        EXPECT_NE(imgs[0], std::vector<uint8_t>(slots, 0x77));
        EXPECT_EQ(imgs[0], imgs[1]);
        EXPECT_EQ(feats[0], feats[1]);
        EXPECT_EQ(memcmp(out_boxes[0].data(), out_boxes[1].data(), 2 * sizeof(KORA_BOX)), 0);
        EXPECT_EQ(memcmp(grades[0].data(), grades[1].data(), 2 * sizeof(KORA_FACE_QUALITY)), 0);
    }
}

// A board's descriptor may state an odd input height for the recognition
// or the anti-spoof network.  The runtime's input (width x height x 3 / 2
// bytes) cannot hold the aligned face or the anti-spoof crop the task
// writes into it (chroma at width x even_up(height)): the task is refused
// before a byte of it is written.
TEST_F(Fr, OddRecognitionOrAntiSpoofHeightIsRefused) {
    struct Case {
        const char *what;
        const char *path;
        uint32_t w, h;
        uint32_t type;
        uint8_t fas, correct;
        const char *message, *tag;
    } cases[] = {
        {"recognition, given faces", kora::net::model_path(KORA_NET_FR), 112, 111, TASK_FR_NO_DET,
         0, 0, "network input of 112x111 needs 18704 bytes, its input buffer holds 18648.",
         "task_fr_no_det_proc"},
        {"recognition, one aligned face", kora::net::model_path(KORA_NET_FR), 112, 111,
         TASK_FR_ONLY, 0, 1,
         "network input of 112x111 needs 18704 bytes, its input buffer holds 18648.",
         "task_fr_only_proc"},
        {"anti-spoof", kora::net::model_path(KORA_NET_FAS), 48, 47, TASK_FR_NO_DET, 1, 0,
         "network input of 48x47 needs 3408 bytes, its input buffer holds 3384.",
         "task_fr_no_det_proc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kora_ctx_deinit();  // descriptors are read once per engine run
        root_.write_desc(
            c.path,
            "{\"input_width\": " + std::to_string(c.w) +
                ", \"input_height\": " + std::to_string(c.h) +
                R"(, "version": 1.5, "quant": 1, "type": "MOVENET", "framework": "CAFFE"})");
        ASSERT_EQ(kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD) | KORA_TASK_FLAG(KORA_TASK_FR)), 0);
        ASSERT_EQ(load(KORA_NET_FR), 0);
        if (c.fas) {
            ASSERT_EQ(load(KORA_NET_FAS), 0);
        }
        Frame f(640, 360);
        fill_background(f);
        const Face face{200, 80, 120, 150};
        draw_face(f, face.x, face.y, face.w, face.h, 0);
        Io io(1);
        give(io, f, {face});
        KORA_FR_PARAM p = param(c.type, f, io, 1);
        p.fas_enable = c.fas;
        p.face_correct = c.correct;
        const unsigned runs = feat_.seen.runs;
        MsgCapture cap;
        EXPECT_EQ(kora_proc_task(KORA_TASK_FR, &p), -1);
        EXPECT_TRUE(cap.has(c.message, 3, c.tag)) << c.message;
        EXPECT_EQ(feat_.seen.runs, runs);
        EXPECT_TRUE(fas_.frames().empty());
        for (size_t i = 0; i < io.feat->size(); ++i) ASSERT_EQ(io.feat->data()[i], 0x5A) << i;
        // The descriptor as the fixture installed it, for the next case.
        kora_ctx_deinit();
        KernelModel fr("fr_feat", kFrW, kFrH, 512, 1);
        root_.install(kora::net::model_path(KORA_NET_FR), fr.spec, &fr.desc);
        fas_.install(kora::net::model_path(KORA_NET_FAS), root_.dir().c_str());
        ASSERT_EQ(kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD) | KORA_TASK_FLAG(KORA_TASK_FR)), 0);
    }
}

// Frames whose rows are padded (stride above the width) give the same
// features and grades as packed ones.
TEST_F(Fr, PaddedRowsGiveThePackedResults) {
    Frame packed(640, 360), padded(640, 360, 704);
    for (Frame *f : {&packed, &padded}) {
        fill_background(*f);
        draw_face(*f, 500, 120, 120, 150, 0);
        // Beyond the width: bright bytes that must never be read as pixels.
        for (uint32_t y = 0; y < f->height && f->stride > f->width; ++y)
            memset(f->y(f->width, y), 250, f->stride - f->width);
    }
    const Face face{500, 120, 120, 150};
    Io a(1), b(1);
    give(a, packed, {face});
    give(b, padded, {face});
    KORA_FR_PARAM pa = param(TASK_FR_NO_DET, packed, a, 1),
                  pb = param(TASK_FR_NO_DET, padded, b, 1);
    ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &pa), 0);
    ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &pb), 0);
    ASSERT_EQ(pa.face_num, 1);
    ASSERT_EQ(pb.face_num, 1);
    EXPECT_EQ(memcmp(&a.q[0], &b.q[0], sizeof(KORA_FACE_QUALITY)), 0);
    EXPECT_EQ(memcmp(a.feature(0), b.feature(0), 2048), 0);
}

// The whole chain: a 1280 x 1024 frame is detected on a 1820 x 1024 canvas
// and the boxes come back in frame coordinates; a 1920 x 1080 frame goes to
// the detector as it is.
TEST_F(Fr, AllDetectsOnASixteenByNineCanvas) {
    ASSERT_EQ(load(kora::net::kMot), 0);
    ASSERT_EQ(load(KORA_NET_FLM), 0);
    struct Case {
        uint32_t w, h, cw;
    } cases[] = {{1280, 1024, 1820}, {1920, 1080, 1920}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        Frame f(c.w, c.h);
        fill_background(f);
        const Face faces[2] = {{200, 300, 160, 200}, {800, 200, 200, 250}};
        std::vector<TestDetection> dets;
        KORA_POINT_U16 spots[2][5];
        for (int k = 0; k < 2; ++k) {
            const Face &fc = faces[k];
            draw_face(f, fc.x, fc.y, fc.w, fc.h, k);
            const KORA_FACE_INFO fi = fc.info();
            for (int j = 0; j < 5; ++j) {
                spots[k][j] = fi.landmarks[j];
                f.rect(spots[k][j].x - 2u, spots[k][j].y - 2u, 4, 4, 255);
            }
            // In canvas coordinates, as the detector sees it.
            dets.push_back({{float(fc.x) / float(c.cw), float(fc.y) / float(c.h),
                             float(fc.x + fc.w) / float(c.cw), float(fc.y + fc.h) / float(c.h)},
                            0.9f - 0.1f * float(k),
                            1});
        }
        det_.set_detections(dets);
        Io io(5);
        KORA_FR_PARAM p = param(TASK_FR_ALL, f, io, 5);
        ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &p), 0);
        ASSERT_EQ(p.face_num, 2);
        EXPECT_EQ(p.feature_mask, 3);
        for (int k = 0; k < 2; ++k) {
            const KORA_BOX want = faces[k].box(f);
            EXPECT_NEAR(io.boxes[k].xmin, want.xmin, 3e-3) << k;
            EXPECT_NEAR(io.boxes[k].xmax, want.xmax, 3e-3) << k;
            EXPECT_NEAR(io.boxes[k].ymin, want.ymin, 3e-3) << k;
            EXPECT_NEAR(io.boxes[k].ymax, want.ymax, 3e-3) << k;
            for (int j = 0; j < 5; ++j) {
                EXPECT_LE(std::abs(int(io.faces[k].landmarks[j].x) - int(spots[k][j].x)), 2)
                    << k << j;
                EXPECT_LE(std::abs(int(io.faces[k].landmarks[j].y) - int(spots[k][j].y)), 2)
                    << k << j;
            }
            EXPECT_NEAR(norm(io.feature(k)), 1.0, 1e-5);
        }
        EXPECT_LT(cmp(io.feature(0), io.feature(1)), 0.5f);
        // The detector's input: the frame, or the canvas with neutral grey
        // right of the frame, resized to the network.
        const TestFrame seen = det_.last_frame();
        Frame canvas(c.cw, c.h);
        for (uint32_t y = 0; y < c.h; ++y) {
            memset(canvas.y(0, y), 128, c.cw);
            memcpy(canvas.y(0, y), f.y(0, y), c.w);
        }
        for (uint32_t y = 0; y < c.h / 2; ++y) memcpy(canvas.uv(0, y), f.uv(0, y), c.w);
        Frame want(640, 384);
        KORA_IMAGE src = canvas.image(), dst = want.image();
        ASSERT_EQ(img_resize_bl(&src, &dst), 0);
        for (uint32_t y = 0; y < 384; ++y)
            ASSERT_EQ(memcmp(&seen.bytes[size_t(y) * seen.line_ofs], want.y(0, y), 640), 0) << y;
    }
}

// Nine faces: the first five are examined, five are kept.
TEST_F(Fr, NineFacesGiveAtMostFive) {
    Frame f(1280, 720);
    fill_background(f);
    std::vector<Face> faces;
    for (uint32_t k = 0; k < 9; ++k) {
        faces.push_back({20 + 140 * k, 200, 100, 125});
        draw_face(f, faces.back().x, faces.back().y, 100, 125, int(k % 2));
    }
    Io io(9);
    give(io, f, faces);
    KORA_FR_PARAM p = param(TASK_FR_NO_DET, f, io, 9);
    const unsigned runs = feat_.seen.runs;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FR, &p), 0);
    EXPECT_EQ(p.face_num, 5);
    EXPECT_EQ(p.feature_mask, 0x1F);
    EXPECT_EQ(feat_.seen.runs - runs, 5u);
    // Slots past the fifth are untouched.
    EXPECT_EQ(io.feat->data()[5 * 2048], 0x5A);
}

// Records the task cannot serve are refused before anything is written.
TEST_F(Fr, RefusesBadRecordsWritingNothing) {
    Frame f(640, 360);
    Frame odd(64, 128);
    struct Case {
        const char *what, *msg;
        void (*edit)(KORA_FR_PARAM &, Frame &);
    } cases[] = {
        {"type 3", "invalid fr task type.", [](KORA_FR_PARAM &p, Frame &) { p.fr_type = 3; }},
        {"no features", "invalid in_buf/feature_buf address.",
         [](KORA_FR_PARAM &p, Frame &) { p.feature_buf.va = nullptr; }},
        {"frame too large for its buffer", "invalid fr input image size.",
         [](KORA_FR_PARAM &p, Frame &) { p.frame_size.height = 361; }},
        {"frame too wide", "invalid fr input image size.",
         [](KORA_FR_PARAM &p, Frame &) { p.frame_size.width = p.frame_size.stride = 1921; }},
        {"face image of another size than its buffer", "invalid fr input image size.",
         [](KORA_FR_PARAM &p, Frame &o) {
             p.fr_type = TASK_FR_ONLY;
             p.frame_buf = o.buffer();
             p.frame_size = KORA_IMG_SIZE{64, 64, 130};
         }},
        {"only: feature buffer short", "invalid feature buffer len for fr only task.",
         [](KORA_FR_PARAM &p, Frame &) {
             p.fr_type = TASK_FR_ONLY;
             p.feature_buf.size = 2047;
         }},
        {"only: alignment without faces", "invalid face info for face correction.",
         [](KORA_FR_PARAM &p, Frame &) {
             p.fr_type = TASK_FR_ONLY;
             p.face_correct = 1;
             p.faces = nullptr;
         }},
        {"no qualities", "invalid bbox/socres/face_num.",
         [](KORA_FR_PARAM &p, Frame &) { p.qualities = nullptr; }},
        {"no faces", "invalid bbox/socres/face_num.",
         [](KORA_FR_PARAM &p, Frame &) { p.face_num = 0; }},
        {"more faces than features", "feature buf too small.",
         [](KORA_FR_PARAM &p, Frame &) { p.face_num = 4; }},
        {"face images of no size", "Invalid output face image size.",
         [](KORA_FR_PARAM &p, Frame &) {
             p.face_img_size = KORA_IMG_SIZE{112, 112, 0};
         }},
        {"face image stride below its width", "Invalid output face image size.",
         [](KORA_FR_PARAM &p, Frame &) {
             p.face_img_size = KORA_IMG_SIZE{100, 112, 112};
         }},
        {"face image buffer for fewer faces", "face image buf too small.",
         [](KORA_FR_PARAM &p, Frame &) { p.face_img_buf.size = 112 * 112 * 3 / 2 * 3 - 1; }},
    };
    std::vector<uint8_t> imgs(112 * 112 * 3 / 2 * 3, 0x33);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Io io(3);
        give(io, f, {{100, 60, 120, 150}, {300, 60, 120, 150}, {500, 60, 120, 150}});
        const std::vector<KORA_BOX> boxes = io.boxes;
        KORA_FR_PARAM p = param(TASK_FR_NO_DET, f, io, 3);
        p.feature_mask = 0xABCD;
        p.face_img_buf = KORA_BUFFER{imgs.data(), 0, uint32_t(imgs.size())};
        p.face_img_size = KORA_IMG_SIZE{112, 112, 112};
        c.edit(p, odd);
        const KORA_FR_PARAM before = p;
        MsgCapture cap;
        EXPECT_EQ(kora_proc_task(KORA_TASK_FR, &p), -1);
        EXPECT_TRUE(cap.has(c.msg, 1, "task_fr_check")) << c.msg;
        EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
        EXPECT_EQ(memcmp(io.boxes.data(), boxes.data(), 3 * sizeof(KORA_BOX)), 0);
        for (size_t i = 0; i < io.feat->size(); ++i) ASSERT_EQ(io.feat->data()[i], 0x5A) << i;
        for (uint8_t v : imgs) ASSERT_EQ(v, 0x33);
    }
}

// Networks that are not loaded fail the task with the family's messages.
TEST_F(Fr, NetworksNotLoaded) {
    Frame f(640, 360);
    Io io(1);
    give(io, f, {{100, 60, 120, 150}});
    MsgCapture cap;
    KORA_FR_PARAM all = param(TASK_FR_ALL, f, io, 1);
    EXPECT_EQ(kora_proc_task(KORA_TASK_FR, &all), -1);
    EXPECT_TRUE(cap.has("od model not load.", 3, "task_fr_all"));
    ASSERT_EQ(load(kora::net::kMot), 0);
    EXPECT_EQ(kora_proc_task(KORA_TASK_FR, &all), -1);
    EXPECT_TRUE(cap.has("flm/fr model not load.", 3, "task_fr_all"));
    KORA_LOAD_PARAM u = {KORA_NET_FR, 0, 0};
    ASSERT_EQ(kora_proc_task(KORA_TASK_UNLOAD, &u), 0);
    KORA_FR_PARAM one = param(TASK_FR_NO_DET, f, io, 1);
    EXPECT_EQ(kora_proc_task(KORA_TASK_FR, &one), -1);
    EXPECT_TRUE(cap.has("fr model not load.", 1, "task_fr_no_det_proc"));
    KORA_FR_PARAM only = param(TASK_FR_ONLY, f, io, 1);
    EXPECT_EQ(kora_proc_task(KORA_TASK_FR, &only), -1);
    EXPECT_TRUE(cap.has("fr model not load.", 1, "task_fr_only_proc"));
    for (size_t i = 0; i < io.feat->size(); ++i) ASSERT_EQ(io.feat->data()[i], 0x5A) << i;
}

}  // namespace
