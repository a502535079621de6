// The face landmark task through kora_proc_task, with a landmark network
// whose kernel finds the five landmark spots drawn on a face in the crop it
// is given, and a classifier that averages its input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/model_fixture.h"
#include "support/face_models.h"
#include "support/guarded_buffer.h"
#include "support/msg_capture.h"

namespace {

using namespace face_models;

constexpr uint32_t kLmW = 96, kLmH = 128, kClsW = 48, kClsH = 48;
constexpr uint32_t kW = 640, kH = 360;

// A face drawn at pixels (x, y, w, h) with its five landmark spots.
struct DrawnFace {
    uint32_t x, y, w, h;
    KORA_POINT_U16 spots[5];
    KORA_BOX box(uint32_t fw, uint32_t fh) const {
        return KORA_BOX{float(x) / float(fw), float(y) / float(fh), float(x + w) / float(fw),
                        float(y + h) / float(fh)};
    }
};

// An upright face with its spots at fixed places of its rectangle.
DrawnFace face_at(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    DrawnFace f{x, y, w, h, {}};
    const float at[5][2] = {
        {0.25f, 0.3f}, {0.75f, 0.3f}, {0.5f, 0.52f}, {0.3f, 0.75f}, {0.7f, 0.75f}};
    for (int j = 0; j < 5; ++j)
        f.spots[j] = {uint16_t(x + uint32_t(at[j][0] * float(w))),
                      uint16_t(y + uint32_t(at[j][1] * float(h)))};
    return f;
}

// The face most tests draw: 120 x 160 pixels at (260, 100) of `frame`.
DrawnFace draw_face(Frame &frame) {
    const DrawnFace d = face_at(260, 100, 120, 160);
    frame.landmark_face(d.x, d.y, d.w, d.h, d.spots);
    return d;
}

// The snapshot destinations of a record, slots of `slot` geometry for its
// faces: a buffer filled with 0x3C that ends at an inaccessible page, so
// that a snapshot written past the slots faults, and the width and height
// outputs `w` and `h`, zeroed.  set() points the record at them.
struct Snaps {
    std::unique_ptr<test_support::GuardedBuf> buf;
    std::vector<uint32_t> w, h;
    Snaps(KORA_FLM_PARAM &p, KORA_IMG_SIZE slot) { set(p, slot); }
    void set(KORA_FLM_PARAM &p, KORA_IMG_SIZE slot) {
        const size_t bytes = size_t(even_up(slot.stride)) * even_up(slot.height) * 3 / 2;
        buf.reset(new test_support::GuardedBuf(bytes * p.face_num));
        memset(buf->data(), 0x3C, bytes * p.face_num);
        w.assign(p.face_num, 0);
        h.assign(p.face_num, 0);
        p.snap_buf = KORA_BUFFER{buf->data(), 0, uint32_t(bytes * p.face_num)};
        p.snap_size = slot;
        p.snap_w_out = w.data();
        p.snap_h_out = h.data();
    }
    uint8_t *data() const { return buf->data(); }
    uint8_t &operator[](size_t i) const { return buf->data()[i]; }
};

struct Faces {
    std::vector<KORA_BOX> boxes;
    std::vector<KORA_FACE_INFO> faces;
    explicit Faces(const std::vector<KORA_BOX> &b) : boxes(b), faces(b.size()) {
        for (auto &f : faces) {
            memset(&f, 0xA5, sizeof f);
            f.fcls_score[0] = f.fcls_score[1] = -5.0f;
        }
    }
};

class Flm : public ::testing::Test {
protected:
    void SetUp() override {
        install_landmarks(root_, kLmW, kLmH, 1);
        install_classifier(root_, kClsW, kClsH);
        kernels_.lmk.extra = 1;
        ASSERT_EQ(kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD) | KORA_TASK_FLAG(KORA_TASK_FLM)), 0);
        ASSERT_EQ(load(KORA_NET_FLM), 0);
        ASSERT_EQ(load(KORA_NET_FCLS), 0);
    }
    void TearDown() override {
        kora_ctx_deinit();
        EXPECT_EQ(npusim_nets_open(), 0u);
    }
    KORA_FLM_PARAM param(Frame &frame, Faces &f) {
        KORA_FLM_PARAM p;
        memset(&p, 0, sizeof p);
        p.boxes = f.boxes.data();
        p.faces = f.faces.data();
        p.face_num = uint16_t(f.boxes.size());
        p.frame_buf = frame.buffer();
        p.frame_size = frame.size();
        p.flm_enable = 1;
        p.lm_extra = 1;
        p.rotate_type = KORA_ROTATE_NONE;
        p.resize_mode = KORA_RESIZE_BL;
        return p;
    }
    ModelRoot root_;
    Kernels kernels_;
};

void expect_near_spots(const KORA_FACE_INFO &f, const KORA_POINT_U16 *spots, int tol = 1) {
    for (int j = 0; j < 5; ++j) {
        EXPECT_LE(std::abs(int(f.landmarks[j].x) - int(spots[j].x)), tol) << "point " << j;
        EXPECT_LE(std::abs(int(f.landmarks[j].y) - int(spots[j].y)), tol) << "point " << j;
    }
}

// A board's descriptor may state an odd height, for which the runtime's
// input (width x height x 3 / 2 bytes) cannot hold the resized crop: the
// face is dropped before the buffer is touched.
TEST_F(Flm, OddLandmarkNetworkHeightDropsTheFace) {
    kora_ctx_deinit();  // descriptors are read once per engine run
    root_.write_desc(kora::net::model_path(KORA_NET_FLM),
                     R"({"input_width": 96, "input_height": 129,
        "version": 1.5, "quant": 1, "type": "MOVENET", "framework": "CAFFE"})");
    ASSERT_EQ(kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD) | KORA_TASK_FLAG(KORA_TASK_FLM)), 0);
    ASSERT_EQ(load(KORA_NET_FLM), 0);
    ASSERT_EQ(load(KORA_NET_FCLS), 0);
    Frame frame(kW, kH);
    const DrawnFace d = face_at(192, 72, 64, 144);
    frame.landmark_face(d.x, d.y, d.w, d.h, d.spots);
    Faces f({d.box(kW, kH)});
    KORA_FLM_PARAM p = param(frame, f);
    MsgCapture cap;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
    EXPECT_EQ(p.face_num, 0);
    EXPECT_TRUE(cap.has("network input of 96x129 needs 18624 bytes, its input buffer holds 18576.",
                        3, "task_flm_correct_one_face"));
    EXPECT_EQ(kernels_.lmk.seen.runs, 0);
}

// The landmark network sees a 9:16 box about the face's centre, grown by
// 2.5 %; the key points come back in frame pixels, with the pose of the
// crop's points.
TEST_F(Flm, LandmarksFromTheNineBySixteenBox) {
    Frame frame(kW, kH);
    // 0.1 wide and 0.4 high: the landmark box is 0.4 x 9 / 16 = 0.225 wide.
    const DrawnFace d = face_at(192, 72, 64, 144);
    frame.landmark_face(d.x, d.y, d.w, d.h, d.spots);
    Faces f({d.box(kW, kH)});
    KORA_FLM_PARAM p = param(frame, f);
    ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
    ASSERT_EQ(p.face_num, 1);

    const KORA_BOX nine{0.35f - 0.1125f, 0.2f, 0.35f + 0.1125f, 0.6f};
    KORA_BOX l;
    bbox_expand(&nine, &l, 0.025f, 0.025f);
    Frame want(kLmW, kLmH);
    KORA_IMAGE src = frame.image(), dst = want.image();
    ASSERT_EQ(image_crop_and_resize(&src, &l, &dst, KORA_RESIZE_BL), 0);
    ASSERT_EQ(kernels_.lmk.seen.luma.size(), size_t(kLmW) * kLmH);
    EXPECT_EQ(memcmp(kernels_.lmk.seen.luma.data(), want.data(), kernels_.lmk.seen.luma.size()), 0);

    expect_near_spots(f.faces[0], d.spots);
    const uint32_t cw = uint32_t((l.xmax - l.xmin) * float(kW));
    const uint32_t ch = uint32_t((l.ymax - l.ymin) * float(kH));
    KORA_POINT_U16 crop_pts[5];
    for (int j = 0; j < 5; ++j) {
        const float kx = q14(kernels_.lmk.kx[j]), ky = q14(kernels_.lmk.ky[j]);
        crop_pts[j] = {uint16_t(float(cw) * kx), uint16_t(float(ch) * ky)};
        EXPECT_EQ(f.faces[0].landmarks[j].x,
                  uint32_t((l.xmin + (l.xmax - l.xmin) * kx) * float(kW)));
        EXPECT_EQ(f.faces[0].landmarks[j].y,
                  uint32_t((l.ymin + (l.ymax - l.ymin) * ky) * float(kH)));
    }
    float a[3];
    ASSERT_EQ(hp_estimate_head_pose(crop_pts, uint16_t(cw), a), 0);
    EXPECT_EQ(f.faces[0].yaw, a[1]);
    EXPECT_EQ(f.faces[0].pitch, a[0] - 90.0f);
    EXPECT_EQ(f.faces[0].roll, a[2]);
    EXPECT_LT(std::fabs(f.faces[0].yaw), 15.0f);
    EXPECT_EQ(f.faces[0].fcls_score[0], -5.0f);  // classifier not asked for
}

TEST_F(Flm, KeyPointsAreClampedToTheLandmarkBox) {
    Frame frame(kW, kH);
    const DrawnFace d = draw_face(frame);
    Faces f({d.box(kW, kH)});
    KORA_FLM_PARAM p = param(frame, f);
    kernels_.lmk.shift_x = -0.6f;  // the left points go below 0
    kernels_.lmk.shift_y = 0.9f;   // every point goes below the box
    ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
    ASSERT_EQ(p.face_num, 1);
    const KORA_BOX b = d.box(kW, kH);
    const float w = b.xmax - b.xmin, h = b.ymax - b.ymin;
    KORA_BOX nine{b.xmin + 0.5f * w - 0.5f * (h * 9.0f / 16.0f), b.ymin,
                  b.xmin + 0.5f * w + 0.5f * (h * 9.0f / 16.0f), b.ymax};
    if (w * 16.0f > h * 9.0f)
        nine = KORA_BOX{b.xmin, b.ymin + 0.5f * h - 0.5f * (w * 16.0f / 9.0f), b.xmax,
                        b.ymin + 0.5f * h + 0.5f * (w * 16.0f / 9.0f)};
    KORA_BOX l;
    bbox_expand(&nine, &l, 0.025f, 0.025f);
    for (int j = 0; j < 5; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(f.faces[0].landmarks[j].y, uint32_t(l.ymax * float(kH)));
        if (kernels_.lmk.kx[j] < 0.0f)
            EXPECT_EQ(f.faces[0].landmarks[j].x, uint32_t(l.xmin * float(kW)));
        else
            EXPECT_GT(f.faces[0].landmarks[j].x, uint32_t(l.xmin * float(kW)));
    }
    EXPECT_LT(kernels_.lmk.kx[0], 0.0f);
    EXPECT_GT(kernels_.lmk.kx[1], 0.0f);
}

TEST_F(Flm, LandmarkConfidenceOutsideTheRangeMarksThePoseUnknown) {
    Frame frame(kW, kH);
    const DrawnFace d = draw_face(frame);
    struct Case {
        float conf;
        double lo, hi;
        bool unknown;
    } cases[] = {{0.3f, 0.5, 1.0, true},  {0.7f, 0.5, 1.0, false}, {1.2f, 0.5, 1.0, true},
                 {0.5f, 0.5, 1.0, false}, {0.3f, 1.0, 0.5, false}, {0.3f, 0.5, 0.5, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.conf << " in " << c.lo << ".." << c.hi);
        kernels_.lmk.conf = c.conf;
        Faces f({d.box(kW, kH)});
        KORA_FLM_PARAM p = param(frame, f);
        p.lm_conf_min = c.lo;
        p.lm_conf_max = c.hi;
        ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
        ASSERT_EQ(p.face_num, 1);  // kept either way
        expect_near_spots(f.faces[0], d.spots);
        if (c.unknown) {
            EXPECT_EQ(f.faces[0].yaw, 90.0f);
            EXPECT_EQ(f.faces[0].pitch, 90.0f);
            EXPECT_EQ(f.faces[0].roll, 90.0f);
        } else {
            EXPECT_LT(std::fabs(f.faces[0].yaw), 15.0f);
            EXPECT_LT(std::fabs(f.faces[0].roll), 15.0f);
        }
    }
}

// Three faces of which the second has no landmarks (the network fails on
// it): the third moves to place 1 with its snapshot in slot 1.
TEST_F(Flm, FailingFacesAreDroppedAndTheOthersMoveUp) {
    Frame frame(kW, kH);
    const DrawnFace a = face_at(40, 60, 100, 140), b = face_at(250, 80, 100, 140),
                    c = face_at(460, 100, 110, 150);
    frame.landmark_face(a.x, a.y, a.w, a.h, a.spots);
    frame.rect(b.x, b.y, b.w, b.h, 100);  // a face without landmark spots
    frame.landmark_face(c.x, c.y, c.w, c.h, c.spots);
    Faces f({a.box(kW, kH), b.box(kW, kH), c.box(kW, kH)});
    KORA_FLM_PARAM p = param(frame, f);
    Snaps snaps(p, KORA_IMG_SIZE{64, 64, 80});
    p.snap_fixed_size = 1;
    MsgCapture cap;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
    EXPECT_TRUE(cap.has("FLM forward failed.", 1, "task_flm_correct_one_face"));
    ASSERT_EQ(p.face_num, 2);
    EXPECT_EQ(memcmp(&f.boxes[1], &p.boxes[1], sizeof(KORA_BOX)), 0);
    const KORA_BOX cb = c.box(kW, kH);
    EXPECT_EQ(memcmp(&f.boxes[1], &cb, sizeof cb), 0);
    expect_near_spots(f.faces[0], a.spots);
    expect_near_spots(f.faces[1], c.spots);
    EXPECT_EQ(snaps.w[0], 64u);
    EXPECT_EQ(snaps.h[0], 80u);
    EXPECT_EQ(snaps.w[1], 64u);
    EXPECT_EQ(snaps.w[2], 0u);  // no third kept face

    // Slot k holds the k-th kept face's crop of its landmark box.
    const size_t slot = size_t(64) * 80 * 3 / 2;
    const DrawnFace *kept[2] = {&a, &c};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const KORA_BOX bx = kept[k]->box(kW, kH);
        const float w = bx.xmax - bx.xmin, h = bx.ymax - bx.ymin;
        KORA_BOX nine{bx.xmin + 0.5f * w - 0.5f * (h * 9.0f / 16.0f), bx.ymin,
                      bx.xmin + 0.5f * w + 0.5f * (h * 9.0f / 16.0f), bx.ymax};
        KORA_BOX l;
        bbox_expand(&nine, &l, 0.025f, 0.025f);
        std::vector<uint8_t> want(slot);
        KORA_IMAGE src = frame.image(), dst{want.data(), 64, 64, 80};
        ASSERT_EQ(image_crop_and_resize(&src, &l, &dst, KORA_RESIZE_BL), 0);
        EXPECT_EQ(memcmp(snaps.data() + k * slot, want.data(), slot), 0);
        EXPECT_EQ(f.faces[k].snap_box[2], 63);
        EXPECT_EQ(f.faces[k].snap_box[3], 79);
    }
    EXPECT_EQ(snaps[2 * slot], 0x3C);  // the third slot is untouched
}

TEST_F(Flm, AlignedSnapshotsNeedAFixedSize) {
    Frame frame(kW, kH);
    const DrawnFace d = draw_face(frame);
    for (uint8_t fixed : {0, 1}) {
        SCOPED_TRACE(int(fixed));
        Faces f({d.box(kW, kH)});
        KORA_FLM_PARAM p = param(frame, f);
        Snaps snaps(p, KORA_IMG_SIZE{112, 112, 112});
        p.face_correct = 1;
        p.snap_fixed_size = fixed;
        MsgCapture cap;
        ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
        if (!fixed) {
            EXPECT_EQ(p.face_num, 0);
            EXPECT_TRUE(cap.has("dont support both dynamic thumb size and face correction.", 3,
                                "task_flm_correct_one_face"));
            continue;
        }
        ASSERT_EQ(p.face_num, 1);
        // g_dst_flm_norm at 112 x 112.
        const KORA_POINT_U16 tpl[5] = {{38, 51}, {73, 51}, {56, 71}, {41, 92}, {70, 92}};
        std::vector<uint8_t> want(112 * 112 * 3 / 2);
        KORA_IMAGE src = frame.image(), dst{want.data(), 112, 112, 112};
        ASSERT_EQ(fcr_face_correction(&src, &dst, f.faces[0].landmarks, tpl), 0);
        EXPECT_EQ(memcmp(snaps.data(), want.data(), want.size()), 0);
        EXPECT_EQ(memcmp(f.faces[0].snap_landmarks, tpl, sizeof tpl), 0);
        const uint16_t box[4] = {0, 0, 111, 111};
        EXPECT_EQ(memcmp(f.faces[0].snap_box, box, sizeof box), 0);
        EXPECT_EQ(snaps.w[0], 112u);
        EXPECT_EQ(snaps.h[0], 112u);
    }
}

TEST_F(Flm, ClassifierWithoutLandmarks) {
    Frame frame(kW, kH);
    const DrawnFace d = draw_face(frame);
    for (uint32_t y = 0; y < kH / 2; ++y)
        for (uint32_t x = 0; x < kW; x += 2) *frame.uv(x, y) = uint8_t(x / 4);
    Faces f({d.box(kW, kH)});
    KORA_FLM_PARAM p = param(frame, f);
    p.flm_enable = 0;
    p.fcls_enable = 1;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
    ASSERT_EQ(p.face_num, 1);
    EXPECT_EQ(kernels_.lmk.seen.runs, 0);
    // The classifier saw the face box grown by 2.5 %.
    KORA_BOX q;
    const KORA_BOX b = d.box(kW, kH);
    bbox_expand(&b, &q, 0.025f, 0.025f);
    Frame want(kClsW, kClsH);
    KORA_IMAGE src = frame.image(), dst = want.image();
    ASSERT_EQ(image_crop_and_resize(&src, &q, &dst, KORA_RESIZE_BL), 0);
    EXPECT_EQ(memcmp(kernels_.cls.seen.luma.data(), want.data(), kernels_.cls.seen.luma.size()), 0);
    double y = 0, u = 0;
    for (uint32_t k = 0; k < kClsW * kClsH; ++k) y += want.data()[k];
    for (uint32_t r = 0; r < kClsH / 2; ++r)
        for (uint32_t x = 0; x < kClsW; x += 2) u += *want.uv(x, r);
    EXPECT_EQ(f.faces[0].fcls_score[0], q14(float(y / (kClsW * kClsH) / 255.0)));
    EXPECT_EQ(f.faces[0].fcls_score[1], q14(float(u / (kClsW / 2 * kClsH / 2) / 255.0)));
    EXPECT_EQ(f.faces[0].landmarks[0].x, 0xA5A5);                     // landmarks not run
    EXPECT_EQ(f.faces[0].fmcls_score[0], f.faces[0].fmcls_score[1]);  // untouched fill

    // Network 22 has no model file, so it never loads: asking for it drops
    // the face.
    Faces g({d.box(kW, kH)});
    p = param(frame, g);
    p.fcls_enable = 1;
    p.fmcls_enable = 1;
    MsgCapture cap;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
    EXPECT_EQ(p.face_num, 0);
    EXPECT_TRUE(cap.has("get fmcls network input desc failed.", 1, "task_flm_correct_one_face"));
}

TEST(FlmRescale, SizesBelowTheLimit) {
    struct Case {
        uint32_t w, h, mw, mh;
        uint8_t align;
        uint32_t ow, oh;
    } cases[] = {
        {200, 100, 100, 100, 1, 112, 50},  {50, 30, 100, 100, 1, 64, 30},
        {200, 100, 100, 100, 0, 100, 50},  {50, 30, 100, 100, 0, 50, 30},
        {300, 301, 100, 100, 1, 112, 100}, {33, 33, 200, 200, 1, 48, 34},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.mw << "x" << c.mh);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(rescale_size_below_thresh(c.w, c.h, c.mw, c.mh, c.align, &w, &h), c.ow);
        EXPECT_EQ(w, c.ow);
        EXPECT_EQ(h, c.oh);
        EXPECT_EQ(rescale_size_below_thresh(c.w, c.h, c.mw, c.mh, c.align, nullptr, nullptr), c.ow);
    }
}

// Snapshots widened by margins keep the crop's shape within the limit; the
// face's box and landmarks are given in snapshot pixels.
TEST_F(Flm, ExpandedSnapshotsOfDynamicSize) {
    Frame frame(kW, kH);
    const DrawnFace d = draw_face(frame);
    Faces f({d.box(kW, kH)});
    KORA_FLM_PARAM p = param(frame, f);
    Snaps snaps(p, KORA_IMG_SIZE{160, 150, 150});
    p.snap_expand_x = 0.25f;
    p.snap_expand_y = 0.25f;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
    ASSERT_EQ(p.face_num, 1);
    // The box grown by a quarter of its size on each side is 180 x 240;
    // scaled into 150 x 150 it is 112 x 150, the width rounded up to 112.
    EXPECT_EQ(snaps.w[0], 112u);
    EXPECT_EQ(snaps.h[0], 150u);
    const KORA_FACE_INFO &fi = f.faces[0];
    // The face box sits in the middle half of the snapshot.
    EXPECT_NEAR(fi.snap_box[0], 112 / 6, 2);
    EXPECT_NEAR(fi.snap_box[2], 112 * 5 / 6, 2);
    EXPECT_NEAR(fi.snap_box[1], 150 / 6, 2);
    EXPECT_NEAR(fi.snap_box[3], 150 * 5 / 6, 2);
    // Snapshot landmarks point at the spots in the snapshot's pixels.
    for (int j = 0; j < 5; ++j) {
        SCOPED_TRACE(j);
        const uint32_t x = fi.snap_landmarks[j].x, y = fi.snap_landmarks[j].y;
        ASSERT_LT(x, 112u);
        ASSERT_LT(y, 150u);
        EXPECT_GT(snaps[size_t(y) * 112 + x], 180);
    }
}

// With snap_keep_aspect the snapshot box takes the snapshot's shape, so a
// fixed square snapshot shows the face undistorted.
TEST_F(Flm, ExpandedSnapshotsKeepTheSnapshotShape) {
    Frame frame(kW, kH);
    const DrawnFace d = draw_face(frame);
    for (uint8_t keep : {0, 1}) {
        SCOPED_TRACE(int(keep));
        Faces f({d.box(kW, kH)});
        KORA_FLM_PARAM p = param(frame, f);
        Snaps snaps(p, KORA_IMG_SIZE{100, 100, 100});
        p.snap_expand_x = 0.1f;
        p.snap_expand_y = 0.1f;
        p.snap_fixed_size = 1;
        p.snap_keep_aspect = keep;
        ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
        ASSERT_EQ(p.face_num, 1);
        EXPECT_EQ(snaps.w[0], 100u);
        EXPECT_EQ(snaps.h[0], 100u);
        const uint16_t *b = f.faces[0].snap_box;
        const double shape = double(b[2] - b[0]) / double(b[3] - b[1]);
        // The face is 120 x 160: 0.75 when kept, stretched to 1 otherwise.
        EXPECT_NEAR(shape, keep ? 0.75 : 1.0, 0.03);
    }
}

// A face in a frame turned by a quarter turn, with rotate_type turning it
// upright: the landmarks, carried back into the frame given, are within a
// pixel of the upright frame's.
TEST_F(Flm, FacesInQuarterTurnedFrames) {
    Frame upright(kW, kH);
    const DrawnFace d = draw_face(upright);
    Faces f0({d.box(kW, kH)});
    KORA_FLM_PARAM p = param(upright, f0);
    ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
    ASSERT_EQ(p.face_num, 1);
    expect_near_spots(f0.faces[0], d.spots);

    for (KORA_ROTATE_TYPE turn : {KORA_ROTATE_270, KORA_ROTATE_90}) {
        SCOPED_TRACE(int(turn));
        Frame turned(kH, kW);
        KORA_IMAGE src = upright.image(), dst = turned.image();
        ASSERT_EQ(rotate_img(&src, &dst, turn), 0);
        KORA_BOX box0 = d.box(kW, kH), box1;
        ASSERT_EQ(update_bbox_after_rotate_img(&box0, &box1, kW, kH, turn), 0);
        Faces f1({box1});
        KORA_FLM_PARAM q = param(turned, f1);
        q.rotate_type = get_dual_rotate_type(turn);
        ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &q), 0);
        ASSERT_EQ(q.face_num, 1);
        KORA_POINT_U16 back[5];
        ASSERT_EQ(update_points_u16_after_rotate_img(f1.faces[0].landmarks, back, 5, kH, kW,
                                                     get_dual_rotate_type(turn)),
                  0);
        for (int j = 0; j < 5; ++j) {
            SCOPED_TRACE(j);
            EXPECT_LE(std::abs(int(back[j].x) - int(f0.faces[0].landmarks[j].x)), 1);
            EXPECT_LE(std::abs(int(back[j].y) - int(f0.faces[0].landmarks[j].y)), 1);
        }
        // The pose is that of an upright face.
        EXPECT_LT(std::fabs(f1.faces[0].roll), 15.0f);

        // With a classifier asked for, faces are not turned: the landmark
        // network sees the sideways face, whose spots do not read as an
        // upright face's.
        Faces f2({box1});
        q = param(turned, f2);
        q.rotate_type = get_dual_rotate_type(turn);
        q.fcls_enable = 1;
        ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &q), 0);
        ASSERT_EQ(q.face_num, 1);
        ASSERT_EQ(update_points_u16_after_rotate_img(f2.faces[0].landmarks, back, 5, kH, kW,
                                                     get_dual_rotate_type(turn)),
                  0);
        int far = 0;
        for (int j = 0; j < 5; ++j)
            far += std::abs(int(back[j].x) - int(f0.faces[0].landmarks[j].x)) +
                       std::abs(int(back[j].y) - int(f0.faces[0].landmarks[j].y)) >
                   4;
        EXPECT_GT(far, 0);
    }

    // The crop can be turned by quarter turns only: a half turn, or a code
    // that is no turn at all, drops the face.
    for (int type : {int(KORA_ROTATE_180), 7}) {
        SCOPED_TRACE(type);
        Faces f({d.box(kW, kH)});
        KORA_FLM_PARAM q = param(upright, f);
        q.rotate_type = type;
        MsgCapture cap;
        ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &q), 0);
        EXPECT_EQ(q.face_num, 0);
        EXPECT_TRUE(cap.has("image crop and rotate failed.", 1,
                            "task_flm_one_face_with_rotation_correction"));
    }
}

TEST_F(Flm, RotatedSnapshots) {
    Frame upright(kW, kH);
    const DrawnFace d = draw_face(upright);
    Frame turned(kH, kW);
    KORA_IMAGE src = upright.image(), dst = turned.image();
    ASSERT_EQ(rotate_img(&src, &dst, KORA_ROTATE_90), 0);
    KORA_BOX box0 = d.box(kW, kH), box1;
    ASSERT_EQ(update_bbox_after_rotate_img(&box0, &box1, kW, kH, KORA_ROTATE_90), 0);
    Faces f({box1});
    KORA_FLM_PARAM p = param(turned, f);
    p.rotate_type = KORA_ROTATE_270;
    Snaps snaps(p, KORA_IMG_SIZE{128, 128, 160});
    ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
    ASSERT_EQ(p.face_num, 1);
    // The snapshot is the upright face box, 120 x 160, kept within
    // 128 x 160 and the width rounded up to 128.
    EXPECT_EQ(snaps.w[0], 128u);
    EXPECT_EQ(snaps.h[0], 160u);
    const KORA_FACE_INFO &fi = f.faces[0];
    for (int j = 0; j < 5; ++j) {
        SCOPED_TRACE(j);
        const uint32_t x = fi.snap_landmarks[j].x, y = fi.snap_landmarks[j].y;
        ASSERT_LT(x, 128u);
        ASSERT_LT(y, 160u);
        EXPECT_GT(snaps[size_t(y) * 128 + x], 180);  // upright spots
    }
    // The eyes are above the mouth in the snapshot.
    EXPECT_LT(fi.snap_landmarks[0].y, fi.snap_landmarks[3].y);
    EXPECT_LT(fi.snap_landmarks[0].x, fi.snap_landmarks[1].x);
    EXPECT_LE(fi.snap_box[0], 1);
    EXPECT_GE(fi.snap_box[2], 126);
}

// The records use only the address of the frame and snapshot buffers:
// callers that leave their sizes 0 get, in every snapshot mode, the faces
// and snapshots of callers that give them, with the snapshot buffer exactly
// as large as its slots (against an inaccessible page).
TEST_F(Flm, SizesLeftZeroWhereTheRecordsDoNotUseThem) {
    Frame upright(kW, kH), turned(kH, kW);
    const DrawnFace d = draw_face(upright);
    const DrawnFace e = face_at(60, 80, 100, 140);
    upright.landmark_face(e.x, e.y, e.w, e.h, e.spots);
    KORA_IMAGE src = upright.image(), dst = turned.image();
    ASSERT_EQ(rotate_img(&src, &dst, KORA_ROTATE_90), 0);
    struct Case {
        const char *name;
        KORA_IMG_SIZE slot;
        void (*edit)(KORA_FLM_PARAM &);
        bool turned;
    } cases[] = {
        {"landmark crop, fixed size",
         {64, 64, 80},
         [](KORA_FLM_PARAM &p) { p.snap_fixed_size = 1; },
         false},
        {"landmark crop, dynamic size", {112, 100, 100}, [](KORA_FLM_PARAM &) {}, false},
        {"expanded, dynamic size",
         {160, 150, 150},
         [](KORA_FLM_PARAM &p) { p.snap_expand_x = p.snap_expand_y = 0.25f; },
         false},
        {"expanded to the snapshot's shape",
         {100, 100, 100},
         [](KORA_FLM_PARAM &p) {
             p.snap_expand_x = p.snap_expand_y = 0.1f;
             p.snap_fixed_size = p.snap_keep_aspect = 1;
         },
         false},
        {"aligned",
         {112, 112, 112},
         [](KORA_FLM_PARAM &p) { p.face_correct = p.snap_fixed_size = 1; },
         false},
        {"with the classifier",
         {64, 64, 80},
         [](KORA_FLM_PARAM &p) { p.fcls_enable = p.snap_fixed_size = 1; },
         false},
        {"turned upright",
         {128, 128, 160},
         [](KORA_FLM_PARAM &p) { p.rotate_type = KORA_ROTATE_270; },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Frame &frame = c.turned ? turned : upright;
        std::vector<KORA_BOX> boxes = {d.box(kW, kH), e.box(kW, kH)};
        if (c.turned)
            for (KORA_BOX &b : boxes) {
                const KORA_BOX u = b;
                ASSERT_EQ(update_bbox_after_rotate_img(&u, &b, kW, kH, KORA_ROTATE_90), 0);
            }
        std::vector<Faces> out;
        out.reserve(2);
        std::vector<std::vector<uint8_t>> snaps_out;
        std::vector<std::vector<uint32_t>> sizes;
        for (bool sized : {true, false}) {
            out.emplace_back(boxes);
            KORA_FLM_PARAM p = param(frame, out.back());
            Snaps snaps(p, c.slot);
            c.edit(p);
            if (!sized) {
                p.frame_buf.size = 0;
                p.snap_buf.size = 0;
            }
            ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0) << sized;
            ASSERT_EQ(p.face_num, 2) << sized;
            snaps_out.push_back(snaps.buf->bytes());
            sizes.push_back({snaps.w[0], snaps.h[0], snaps.w[1], snaps.h[1]});
        }
        EXPECT_NE(sizes[0][0], 0u);
        EXPECT_EQ(snaps_out[0], snaps_out[1]);
        EXPECT_EQ(sizes[0], sizes[1]);
        EXPECT_EQ(memcmp(out[0].boxes.data(), out[1].boxes.data(), 2 * sizeof(KORA_BOX)), 0);
        EXPECT_EQ(memcmp(out[0].faces.data(), out[1].faces.data(), 2 * sizeof(KORA_FACE_INFO)), 0);
    }
}

TEST_F(Flm, BadRecordsAreRefusedAndNothingIsWritten) {
    Frame frame(kW, kH);
    const DrawnFace d = draw_face(frame);
    struct Case {
        const char *name;
        void (*edit)(KORA_FLM_PARAM &);
        const char *message;
    } cases[] = {
        {"null boxes", [](KORA_FLM_PARAM &p) { p.boxes = nullptr; }, "invalid io buffer."},
        {"no faces", [](KORA_FLM_PARAM &p) { p.face_num = 0; }, "invalid io buffer."},
        {"no frame", [](KORA_FLM_PARAM &p) { p.frame_buf.va = nullptr; }, "invalid io buffer."},
        {"width 1921",
         [](KORA_FLM_PARAM &p) {
             p.frame_size = {1921, 1921, 100};
         },
         "invalid flm input image size."},
        {"short frame", [](KORA_FLM_PARAM &p) { p.frame_buf.size -= 1; },
         "invalid flm input image size."},
        {"box left of the frame", [](KORA_FLM_PARAM &p) { p.boxes[1].xmin = -0.01f; },
         "face box 1 outside the frame."},
        {"box below the frame", [](KORA_FLM_PARAM &p) { p.boxes[0].ymax = 1.5f; },
         "face box 0 outside the frame."},
        {"empty box", [](KORA_FLM_PARAM &p) { p.boxes[0].xmax = p.boxes[0].xmin; },
         "face box 0 outside the frame."},
        {"lm_extra 3", [](KORA_FLM_PARAM &p) { p.lm_extra = 3; }, "invalid lm_extra 3."},
        {"snapshot buffer too small", [](KORA_FLM_PARAM &p) { p.snap_buf.size -= 1; },
         "snapshot buffer of 19199 bytes too small for 2 faces."},
        {"snapshot size 0", [](KORA_FLM_PARAM &p) { p.snap_size.width = 0; },
         "invalid snapshot size."},
        {"snapshot stride below width", [](KORA_FLM_PARAM &p) { p.snap_size.stride = 70; },
         "invalid snapshot size."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Faces f({d.box(kW, kH), d.box(kW, kH)});
        const Faces orig = f;
        KORA_FLM_PARAM p = param(frame, f);
        Snaps snaps(p, KORA_IMG_SIZE{80, 80, 80});
        c.edit(p);
        const std::vector<KORA_BOX> boxes = f.boxes;
        MsgCapture cap;
        EXPECT_EQ(kora_proc_task(KORA_TASK_FLM, &p), -1);
        EXPECT_TRUE(cap.has(c.message, 1, "task_flm_check"));
        EXPECT_EQ(memcmp(f.faces.data(), orig.faces.data(), 2 * sizeof(KORA_FACE_INFO)), 0);
        EXPECT_EQ(memcmp(f.boxes.data(), boxes.data(), 2 * sizeof(KORA_BOX)), 0);
        EXPECT_EQ(snaps[0], 0x3C);
        EXPECT_EQ(snaps.w[0], 0u);
    }
}

TEST_F(Flm, SnapshotsThatCannotBeReportedOrDoNotFitDropTheFace) {
    Frame frame(kW, kH);
    const DrawnFace d = draw_face(frame);
    {
        Faces f({d.box(kW, kH)});
        KORA_FLM_PARAM p = param(frame, f);
        Snaps snaps(p, KORA_IMG_SIZE{80, 80, 80});
        p.snap_h_out = nullptr;
        MsgCapture cap;
        ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
        EXPECT_EQ(p.face_num, 0);
        EXPECT_TRUE(cap.has("snapshot requested without snap_w_out or snap_h_out.", 1));
        EXPECT_EQ(snaps.w[0], 0u);
    }
    {
        // A 40 x 40 limit: the crop scaled into it is 40 wide, rounded up
        // to 48, which its slot of stride 40 cannot hold.
        Faces f({d.box(kW, kH)});
        KORA_FLM_PARAM p = param(frame, f);
        Snaps snaps(p, KORA_IMG_SIZE{40, 40, 40});
        MsgCapture cap;
        ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
        EXPECT_EQ(p.face_num, 0);
        EXPECT_TRUE(cap.has("snapshot of 48x40 does not fit its slot.", 1));
        EXPECT_EQ(snaps[0], 0x3C);
        // With the stride at the limit rounded up to 16 it fits.
        Faces g({d.box(kW, kH)});
        p = param(frame, g);
        snaps.set(p, KORA_IMG_SIZE{48, 40, 40});
        ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &p), 0);
        EXPECT_EQ(p.face_num, 1);
        EXPECT_EQ(snaps.w[0], 48u);
    }
}

}  // namespace
