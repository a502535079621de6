// Face detection with landmarks through kora_proc_task, with a detector
// whose kernel finds the faces drawn in the frame it is given.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/model_fixture.h"
#include "support/face_models.h"
#include "support/guarded_buffer.h"
#include "support/msg_capture.h"

namespace {

using namespace face_models;

constexpr unsigned kDet = kora::net::kFaceDetection;
const char *const kDetPath = kora::net::model_path(kDet);
constexpr uint32_t kNetW = 320, kNetH = 192;

// Corner plus size in pixels, whereas KORA_BOX holds two corners as fractions of the frame.
struct PixelBox {
    uint32_t x, y, w, h;
};

// The record the detector kernel writes for a face drawn at `b` in its
// input of w x h, as the int16 output layer carries it.
std::vector<float> expected_record(PixelBox b, uint32_t w, uint32_t h, float score) {
    // Four box edges, the score, then five landmark x, y pairs: 4 + 1 + 10 = 15 values.
    std::vector<float> r(15);
    r[0] = float(b.x) / float(w);
    r[1] = float(b.y) / float(h);
    r[2] = float(b.x + b.w) / float(w);
    r[3] = float(b.y + b.h) / float(h);
    // The score travels through the frame as the brightness of the drawn face, so it is read back
    // from an 8-bit luma: 40 gives 0, 240 gives 1 and 220 gives 0.9.
    r[4] = (float(score_luma(score)) - 40.0f) / 200.0f;
    for (int j = 0; j < 5; ++j) {
        // The landmark table holds fractions of the face box, so each point is the box's near edge
        // plus that fraction of its side.
        r[5 + 2 * j] = r[0] + (r[2] - r[0]) * kDetLandmarks[j][0];
        r[6 + 2 * j] = r[1] + (r[3] - r[1]) * kDetLandmarks[j][1];
    }
    // Quantising comes last. Rounding the edges before the landmarks are derived from them would
    // shift the points and break the exact comparisons in the tests.
    for (float &v : r) v = q14(v);
    return r;
}

// Caller's arrays, filled with values the task must not touch.
struct Outputs {
    std::vector<KORA_OBJECT> objects;
    std::vector<KORA_BOX> boxes;
    std::vector<KORA_FACE_INFO> faces;
    explicit Outputs(size_t n) : objects(n), boxes(n), faces(n) {
        // A score of -1 marks an entry as unwritten; the 7 in the last field must survive even in
        // entries the task fills.
        for (auto &o : objects) o = KORA_OBJECT{{-1, -1, -1, -1}, -1.0f, -1, 7};
        for (auto &b : boxes) b = KORA_BOX{-1, -1, -1, -1};
        for (auto &f : faces) {
            // The fill makes an untouched 16-bit landmark coordinate read 0xA5A5. The angles are
            // set after it, because the memset covers them too.
            memset(&f, 0xA5, sizeof f);
            f.yaw = f.pitch = f.roll = -123.0f;
        }
    }
};

// Starts the engine with only the load family in its flags and one detector loaded. The face
// task's own state is therefore not covered by those flags, and TearDown releases it explicitly.
class FdLm : public ::testing::Test {
protected:
    void SetUp() override {
        // The model has to be in the root before the load task runs, since that is where the
        // network comes from.
        install_detector(root_, kDetPath, kNetW, kNetH);
        ASSERT_EQ(kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD)), 0);
        ASSERT_EQ(load(kDet), 0);
    }
    void TearDown() override {
        kora_ctx_deinit();
        task_fd_lm_deinit();
        // Counted after both deinit calls, so a network that either of them leaves open fails the
        // test that ran.
        EXPECT_EQ(npusim_nets_open(), 0u);
    }
    // A record for the detection frame `det`; landmarks count in `frame`.
    KORA_FD_LM_PARAM param(Frame &det, Frame &frame, Outputs &o, uint16_t n, float thresh = 0.5f) {
        KORA_FD_LM_PARAM p;
        // Zeroing leaves head pose and face images switched off. It also gives the padding bytes a
        // known value, which matters where whole records are compared with memcmp.
        memset(&p, 0, sizeof p);
        p.net_id = kDet;
        p.objects = o.objects.data();
        // On entry this only has to be non-zero, as 0 is refused. The number of entries that may
        // be written comes from face_num, and both fields return the number of faces found.
        p.object_num = 1;
        p.boxes = o.boxes.data();
        p.faces = o.faces.data();
        p.score_thresh = thresh;
        p.face_num = n;
        // The detector reads det_buf, while landmarks are scaled to frame_size and face images are
        // cut from frame_buf. The two may be the same frame.
        p.det_buf = det.buffer();
        p.det_size = det.size();
        p.frame_buf = frame.buffer();
        p.frame_size = frame.size();
        return p;
    }
    ModelRoot root_;
    Kernels kernels_;
};

TEST_F(FdLm, FrameOfTheNetworkSizeIsUsedInPlace) {
    Frame det(kNetW, kNetH, 0, true);
    // Checks the setup itself: without an accelerator address the frame would not exercise the
    // direct read that this test is about.
    ASSERT_NE(det.accel.pa, 0u);
    const PixelBox f0{40, 40, 60, 80}, f1{200, 60, 50, 70};
    det.face(f0.x, f0.y, f0.w, f0.h, 0.9f);
    det.face(f1.x, f1.y, f1.w, f1.h, 0.8f);
    // Four times the network's size on both axes, so landmarks wrongly scaled to the detection
    // frame would miss by a factor of four.
    Frame full(1280, 768);  // landmarks count in its pixels
    Outputs o(4);
    KORA_FD_LM_PARAM p = param(det, full, o, 4);
    const uint32_t allocs = mem_held().allocs;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
    // The network read the caller's frame: no input buffer was needed.
    EXPECT_EQ(mem_held().allocs, allocs);
    ASSERT_EQ(kernels_.det.seen.luma.size(), size_t(kNetW) * kNetH);
    EXPECT_EQ(memcmp(kernels_.det.seen.luma.data(), det.data(), kernels_.det.seen.luma.size()), 0);

    ASSERT_EQ(p.face_num, 2);
    ASSERT_EQ(p.object_num, 2);
    const PixelBox drawn[2] = {f0, f1};
    const float scores[2] = {0.9f, 0.8f};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Exact float comparison works below because the expected record went through the same
        // int16 rounding as the network's output.
        std::vector<float> r = expected_record(drawn[i], kNetW, kNetH, scores[i]);
        EXPECT_EQ(o.boxes[i].xmin, r[0]);
        EXPECT_EQ(o.boxes[i].ymin, r[1]);
        EXPECT_EQ(o.boxes[i].xmax, r[2]);
        EXPECT_EQ(o.boxes[i].ymax, r[3]);
        EXPECT_EQ(memcmp(&o.objects[i].box, &o.boxes[i], sizeof(KORA_BOX)), 0);
        EXPECT_EQ(o.objects[i].score, r[4]);
        EXPECT_EQ(o.objects[i].cls, 2);
        EXPECT_EQ(o.objects[i].valid, 7);  // left as the caller had it
        for (int j = 0; j < 5; ++j) {
            // Landmarks are truncated to whole pixels of the full frame, not the detection frame:
            // a fraction of 0.125 gives x = 1280 * 0.125 = 160.
            EXPECT_EQ(o.faces[i].landmarks[j].x, uint32_t(1280.0f * r[5 + 2 * j])) << j;
            EXPECT_EQ(o.faces[i].landmarks[j].y, uint32_t(768.0f * r[6 + 2 * j])) << j;
        }
        // Without head pose the angles, and the fields of the landmark
        // task, keep what the caller left there.
        EXPECT_EQ(o.faces[i].yaw, -123.0f);
        // Entry 3 is beyond the two faces found and still holds the fill, so it serves as the
        // reference for an untouched field.
        EXPECT_EQ(o.faces[i].fcls_score[0], o.faces[3].fcls_score[0]);
    }
    // The arrays hold four entries and two faces were found, so entry 2 is the first that must
    // stay as it was.
    EXPECT_EQ(o.objects[2].score, -1.0f);
    EXPECT_EQ(o.boxes[2].xmin, -1.0f);
}

TEST_F(FdLm, OtherFrameSizesAreResizedForTheNetwork) {
    // 640 x 360 shrinks by 2 across and by 1.875 down, so the shape is not kept. The boxes are
    // fractions of each axis, which is why they still map back to the original frame.
    Frame det(640, 360);
    det.face(80, 90, 120, 150, 0.9f);
    Outputs o(2);
    KORA_FD_LM_PARAM p = param(det, det, o, 2);
    ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
    Frame want(kNetW, kNetH);
    KORA_IMAGE src = det.image(), dst = want.image();
    // Repeats the bilinear resize the task should have done; the network's luma must then match
    // byte for byte.
    ASSERT_EQ(img_resize_bl(&src, &dst), 0);
    ASSERT_EQ(kernels_.det.seen.luma.size(), size_t(kNetW) * kNetH);
    EXPECT_EQ(memcmp(kernels_.det.seen.luma.data(), want.data(), kernels_.det.seen.luma.size()), 0);
    ASSERT_EQ(p.face_num, 1);
    // The face found in the resized frame is where it was drawn.
    EXPECT_NEAR(o.boxes[0].xmin * 640, 80, 2.0);
    EXPECT_NEAR(o.boxes[0].ymin * 360, 90, 2.0);
    // The far edges are 80 + 120 = 200 and 90 + 150 = 240. One network pixel covers 640 / 320 = 2
    // frame pixels, which is the tolerance.
    EXPECT_NEAR(o.boxes[0].xmax * 640, 200, 2.0);
    EXPECT_NEAR(o.boxes[0].ymax * 360, 240, 2.0);
}

TEST_F(FdLm, TheScoreWalkEndsAtTheFirstFaceBelowTheThreshold) {
    // Faces left to right, which is the order the detector reports them in.
    const float scores[4] = {0.9f, 0.8f, 0.3f, 0.85f};
    Frame det(kNetW, kNetH);
    for (int i = 0; i < 4; ++i) det.face(10 + 75 * i, 50, 50, 60, scores[i]);
    // At 0.5 the walk stops at the third face (0.3), so the fourth is lost although its 0.85 would
    // pass. At q14(0.8) the second face equals the threshold and is kept. At 0.2 all four pass,
    // and at 0.95 the first already fails.
    struct Case {
        float thresh;
        uint16_t faces;
    } cases[] = {{0.5f, 2}, {q14(0.8f), 2}, {0.2f, 4}, {0.95f, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.thresh);
        Outputs o(8);
        KORA_FD_LM_PARAM p = param(det, det, o, 8, c.thresh);
        ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
        EXPECT_EQ(p.face_num, c.faces);
        EXPECT_EQ(p.object_num, c.faces);
        for (int i = 0; i < c.faces; ++i) EXPECT_EQ(o.objects[i].score, q14(scores[i]));
        // With room for eight and at most four faces, the entry after the last one reported always
        // exists and must be untouched.
        EXPECT_EQ(o.objects[c.faces].score, -1.0f);
    }
}

TEST_F(FdLm, CapacitySmallerThanTheFaces) {
    Frame det(kNetW, kNetH);
    // The left edges run from 5 to 284 in steps of 31, so faces 25 wide stay 6 pixels apart and
    // end at 309, inside the 320 of the frame.
    for (int i = 0; i < 10; ++i) det.face(5 + 31 * i, 20 + 10 * (i % 3), 25, 40, 0.9f);
    Outputs o(4);
    // The record states room for 3 while the arrays hold 4, so a write past the stated capacity
    // shows up in entry 3 without leaving the vectors.
    KORA_FD_LM_PARAM p = param(det, det, o, 3);
    ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
    EXPECT_EQ(p.face_num, 3);
    EXPECT_EQ(p.object_num, 3);
    EXPECT_EQ(o.objects[3].score, -1.0f);
    EXPECT_EQ(o.faces[3].landmarks[0].x, 0xA5A5);
}

// Face images at their packed places: aligned to the detector's template,
// or cropped with the 2.5 % margin.  Odd sizes show the even_up spacing.
TEST_F(FdLm, PackedFaceImages) {
    Frame frame(640, 384);
    frame.face(60, 50, 100, 130, 0.9f);
    frame.face(400, 120, 140, 160, 0.7f);
    for (uint32_t y = 0; y < 384; ++y)  // some texture, so that places matter
        for (uint32_t x = 0; x < 640; ++x)
            if (*frame.y(x, y)) *frame.y(x, y) = uint8_t(*frame.y(x, y) + (x * 3 + y) % 11);
    struct Case {
        uint8_t correct;
        uint32_t w, h;
    } cases[] = {{1, 112, 112}, {1, 111, 57}, {0, 112, 112}, {0, 111, 57}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.correct) << " " << c.w << "x" << c.h);
        const size_t slot = size_t(even_up(c.w)) * even_up(c.h) * 3 / 2;
        // Exactly two slots, against an inaccessible page.
        test_support::GuardedBuf guarded(2 * slot);
        uint8_t *imgs = guarded.data();
        memset(imgs, 0x5A, 2 * slot);
        Outputs o(2);
        KORA_FD_LM_PARAM p = param(frame, frame, o, 2, 0.5f);
        p.face_img_buf = KORA_BUFFER{imgs, 0, uint32_t(2 * slot)};
        p.face_img_size = KORA_IMG_SIZE{c.w, c.w, c.h};
        p.face_correct = c.correct;
        p.head_pose = 1;
        ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
        ASSERT_EQ(p.face_num, 2);
        KORA_IMAGE src = frame.image();
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            std::vector<uint8_t> want(slot, 0x5A);
            KORA_IMAGE dst{want.data(), c.w, c.w, c.h};
            if (c.correct) {
                // The template scaled to 112 x 112 is (34, 44), (77, 44),
                // (56, 71), (39, 92), (73, 92).
                KORA_POINT_U16 tpl[5] = {{34, 44}, {77, 44}, {56, 71}, {39, 92}, {73, 92}};
                if (c.w != 112) {
                    const float n[5][2] = {{0.305f, 0.4f},
                                           {0.692f, 0.4f},
                                           {0.500262f, 0.640505f},
                                           {0.349472f, 0.824692f},
                                           {0.653436f, 0.823251f}};
                    for (int j = 0; j < 5; ++j)
                        tpl[j] = {uint16_t(float(c.w) * n[j][0]), uint16_t(float(c.h) * n[j][1])};
                }
                ASSERT_EQ(fcr_face_correction(&src, &dst, o.faces[i].landmarks, tpl), 0);
            } else {
                // A crop of the box grown by 2.5 % on each side, scaled
                // nearest-neighbour.
                KORA_BOX g;
                bbox_expand(&o.boxes[i], &g, 0.025f, 0.025f);
                const uint32_t w = uint32_t((g.xmax - g.xmin) * 640.0f);
                const uint32_t h = uint32_t((g.ymax - g.ymin) * 384.0f);
                std::vector<uint8_t> crop(size_t(even_up(w)) * even_up(h) * 3 / 2);
                KORA_IMAGE cimg{crop.data(), even_up(w), w, h};
                crop_image(&src, &cimg, &g);
                ASSERT_EQ(img_resize_nn(&cimg, &dst), 0);
            }
            EXPECT_EQ(memcmp(imgs + i * slot, want.data(), slot), 0);
            // Head pose of the frame landmarks.
            float a[3];
            ASSERT_EQ(hp_estimate_head_pose(o.faces[i].landmarks, 640, a), 0);
            EXPECT_EQ(o.faces[i].yaw, a[1]);
            EXPECT_EQ(o.faces[i].pitch, a[0] - 90.0f);
            EXPECT_EQ(o.faces[i].roll, a[2]);
        }
    }
}

// The records leave the sizes of the full frame and of the face image
// buffer unexamined: callers that leave them 0 get the faces and images of
// callers that give them, with each buffer exactly as large as the task
// needs it (against an inaccessible page).
TEST_F(FdLm, SizesLeftZeroWhereTheRecordsDoNotUseThem) {
    Frame frame(640, 384);
    frame.face(60, 50, 100, 130, 0.9f);
    frame.face(400, 120, 140, 160, 0.7f);
    for (uint32_t y = 0; y < 384; ++y)
        for (uint32_t x = 0; x < 640; ++x)
            if (*frame.y(x, y)) *frame.y(x, y) = uint8_t(*frame.y(x, y) + (x * 3 + y) % 11);
    struct Case {
        const char *name;
        uint8_t correct, head_pose;
        uint32_t w, h;
    } cases[] = {{"aligned", 1, 1, 112, 112},
                 {"cropped, odd size", 0, 0, 111, 57},
                 {"aligned, odd size", 1, 0, 111, 57}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t slot = size_t(even_up(c.w)) * even_up(c.h) * 3 / 2;
        std::vector<std::vector<uint8_t>> images;
        std::vector<std::vector<KORA_BOX>> boxes;
        std::vector<std::vector<KORA_FACE_INFO>> faces;
        for (bool sized : {true, false}) {
            test_support::GuardedBuf imgs(2 * slot);
            memset(imgs.data(), 0x5A, 2 * slot);
            Outputs o(2);
            KORA_FD_LM_PARAM p = param(frame, frame, o, 2);
            p.face_img_buf = KORA_BUFFER{imgs.data(), 0, sized ? uint32_t(2 * slot) : 0u};
            p.face_img_size = KORA_IMG_SIZE{c.w, c.w, c.h};
            p.face_correct = c.correct;
            p.head_pose = c.head_pose;
            if (!sized) p.frame_buf.size = 0;
            ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0) << sized;
            ASSERT_EQ(p.face_num, 2) << sized;
            images.push_back(imgs.bytes());
            boxes.push_back(o.boxes);
            faces.push_back(o.faces);
        }
        EXPECT_NE(images[0], std::vector<uint8_t>(2 * slot, 0x5A));
        EXPECT_EQ(images[0], images[1]);
        EXPECT_EQ(memcmp(boxes[0].data(), boxes[1].data(), 2 * sizeof(KORA_BOX)), 0);
        EXPECT_EQ(memcmp(faces[0].data(), faces[1].data(), 2 * sizeof(KORA_FACE_INFO)), 0);
    }
}

// A capacity of 0 is a valid record: the detector runs, both counts are 0
// and nothing is written into the arrays, which may then be absent.
TEST_F(FdLm, CapacityZeroWritesZeroCounts) {
    Frame det(kNetW, kNetH);
    det.face(100, 40, 80, 100, 0.9f);
    std::vector<uint8_t> imgs(112 * 112 * 3 / 2, 0x5A);
    for (bool arrays : {true, false}) {
        SCOPED_TRACE(arrays);
        Outputs o(1);
        KORA_FD_LM_PARAM p = param(det, det, o, 0);
        p.object_num = 4;
        p.face_img_buf = KORA_BUFFER{imgs.data(), 0, 0};
        p.face_img_size = KORA_IMG_SIZE{112, 112, 112};
        p.head_pose = 1;
        if (!arrays) {
            p.boxes = nullptr;
            p.faces = nullptr;
        }
        const int runs = kernels_.det.seen.runs;
        ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
        EXPECT_EQ(kernels_.det.seen.runs, runs + 1);
        EXPECT_EQ(p.object_num, 0);
        EXPECT_EQ(p.face_num, 0);
        EXPECT_EQ(o.objects[0].score, -1.0f);
        EXPECT_EQ(o.boxes[0].xmin, -1.0f);
        EXPECT_EQ(o.faces[0].yaw, -123.0f);
    }
    for (uint8_t v : imgs) ASSERT_EQ(v, 0x5A);
}

// A frame whose rows are further apart than its width gives the same face
// crops as the packed frame of the same pixels.
TEST_F(FdLm, CropsFollowTheFrameStride) {
    Frame packed(640, 384), strided(640, 384, 704);
    for (Frame *f : {&packed, &strided}) {
        f->face(60, 50, 100, 130, 0.9f);
        for (uint32_t y = 0; y < 384; ++y)
            for (uint32_t x = 0; x < 640; ++x)
                *f->y(x, y) = uint8_t(*f->y(x, y) + (x * 5 + y * 3) % 13);
        for (uint32_t y = 0; y < 192; ++y)
            for (uint32_t x = 0; x < 640; ++x) *f->uv(x, y) = uint8_t(x + 7 * y);
    }
    const size_t slot = size_t(96) * 96 * 3 / 2;
    std::vector<uint8_t> a(slot, 1), b(slot, 2);
    Outputs oa(1), ob(1);
    KORA_FD_LM_PARAM p = param(packed, packed, oa, 1);
    p.face_img_buf = KORA_BUFFER{a.data(), 0, uint32_t(slot)};
    p.face_img_size = KORA_IMG_SIZE{96, 96, 96};
    ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
    ASSERT_EQ(p.face_num, 1);
    p = param(strided, strided, ob, 1);
    p.face_img_buf = KORA_BUFFER{b.data(), 0, uint32_t(slot)};
    p.face_img_size = KORA_IMG_SIZE{96, 96, 96};
    ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
    ASSERT_EQ(p.face_num, 1);
    EXPECT_EQ(memcmp(&oa.boxes[0], &ob.boxes[0], sizeof(KORA_BOX)), 0);
    EXPECT_EQ(memcmp(a.data(), b.data(), slot), 0);
}

TEST_F(FdLm, HeadPoseSurvivesAnotherTaskReleasingTheModelAndFailsTo90) {
    Frame det(kNetW, kNetH);
    det.face(100, 40, 80, 100, 0.9f);
    Outputs o(1);
    KORA_FD_LM_PARAM p = param(det, det, o, 1);
    p.head_pose = 1;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
    const float yaw = o.faces[0].yaw;
    EXPECT_TRUE(std::isfinite(yaw));
    EXPECT_LT(std::fabs(yaw), 20.0f);
    // Another face task's deinit releases the shared model (the worker is
    // idle between tasks): the next estimate rebuilds it.
    hp_free();
    o = Outputs(1);
    // Assigning a new Outputs replaces the vectors' storage, so the pointers in the old record
    // must not be used again. The fresh -123 angles also ensure that the yaw compared next was
    // computed by this run.
    p = param(det, det, o, 1);
    p.head_pose = 1;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
    EXPECT_EQ(o.faces[0].yaw, yaw);
    // A frame of width 0 has no pose: the angles read 90.
    o = Outputs(1);
    p = param(det, det, o, 1);
    p.head_pose = 1;
    // Only the full frame's size is cleared. The detection frame stays valid, so the face is still
    // found and the task still answers 0; just the pose is unavailable.
    p.frame_size = KORA_IMG_SIZE{0, 0, 0};
    ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
    ASSERT_EQ(p.face_num, 1);
    EXPECT_EQ(o.faces[0].yaw, 90.0f);
    EXPECT_EQ(o.faces[0].pitch, 90.0f);
    EXPECT_EQ(o.faces[0].roll, 90.0f);
}

TEST_F(FdLm, BadRecordsAreRefusedAndNothingIsWritten) {
    Frame det(kNetW, kNetH);
    det.face(100, 40, 80, 100, 0.9f);
    std::vector<uint8_t> imgs(2 * 112 * 112 * 3 / 2);
    struct Case {
        const char *name;
        void (*edit)(KORA_FD_LM_PARAM &);
        const char *message;
    } cases[] = {
        {"null objects", [](KORA_FD_LM_PARAM &p) { p.objects = nullptr; }, "invalid io buffer."},
        {"object_num 0", [](KORA_FD_LM_PARAM &p) { p.object_num = 0; }, "invalid io buffer."},
        {"no frame", [](KORA_FD_LM_PARAM &p) { p.det_buf.va = nullptr; }, "invalid io buffer."},
        {"null boxes", [](KORA_FD_LM_PARAM &p) { p.boxes = nullptr; }, "invalid io buffer."},
        {"null faces", [](KORA_FD_LM_PARAM &p) { p.faces = nullptr; }, "invalid io buffer."},
        {"width 1921",
         [](KORA_FD_LM_PARAM &p) {
             p.det_size = {1921, 1921, 100};
         },
         "invalid od input image size."},
        {"width 23",
         [](KORA_FD_LM_PARAM &p) {
             p.det_size = {23, 23, 100};
         },
         "invalid od input image size."},
        {"stride below width", [](KORA_FD_LM_PARAM &p) { p.det_size.stride = kNetW - 2; },
         "invalid od input image size."},
        {"short frame", [](KORA_FD_LM_PARAM &p) { p.det_buf.size -= 1; },
         "invalid od input image size."},
        {"face buffer too small",
         [](KORA_FD_LM_PARAM &p) { p.face_img_buf.size = 2 * 112 * 112 * 3 / 2 - 1; },
         "face image buffer of 37631 bytes too small for 2 faces."},
        {"face image size 0", [](KORA_FD_LM_PARAM &p) { p.face_img_size.height = 0; },
         "invalid face image size."},
        {"no full frame", [](KORA_FD_LM_PARAM &p) { p.frame_buf.va = nullptr; },
         "invalid frame image size."},
        {"short full frame", [](KORA_FD_LM_PARAM &p) { p.frame_buf.size = 100; },
         "invalid frame image size."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outputs o(2);
        KORA_FD_LM_PARAM p = param(det, det, o, 2);
        p.face_img_buf = KORA_BUFFER{imgs.data(), 0, uint32_t(imgs.size())};
        p.face_img_size = KORA_IMG_SIZE{112, 112, 112};
        c.edit(p);
        KORA_FD_LM_PARAM before;
        memcpy(&before, &p, sizeof p);
        MsgCapture cap;
        EXPECT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), -1);
        EXPECT_TRUE(cap.has(c.message, 1, "task_fd_lm_check"));
        EXPECT_TRUE(cap.has("invalid task param.", 3, "task_add"));
        EXPECT_EQ(memcmp(&before, &p, sizeof p), 0);
        EXPECT_EQ(o.objects[0].score, -1.0f);
    }
    // The proc itself refuses the same outputs when called directly.
    Outputs o(1);
    KORA_FD_LM_PARAM p = param(det, det, o, 1);
    p.boxes = nullptr;
    MsgCapture cap;
    EXPECT_EQ(task_fd_lm_proc(&p), -1);
    EXPECT_TRUE(cap.has("invalid io buffer.", 1, "task_fd_lm_proc"));
    EXPECT_EQ(task_fd_lm_proc(nullptr), -1);
    EXPECT_TRUE(cap.has("invalid param.", 1, "task_fd_lm_proc"));
    // And a detection frame its buffer does not hold, which the resize to
    // the network's input would read past (the buffer ends at a guard page).
    const KORA_IMG_SIZE big{640, 640, 384};
    test_support::GuardedBuf shortbuf(640 * 384 * 3 / 2 - 1);
    p = param(det, det, o, 1);
    p.det_buf = KORA_BUFFER{shortbuf.data(), 0, uint32_t(shortbuf.size())};
    p.det_size = big;
    cap.clear();
    EXPECT_EQ(task_fd_lm_proc(&p), -1);
    EXPECT_TRUE(cap.has("invalid od input image size.", 1, "task_fd_lm_proc"));
    EXPECT_EQ(o.objects[0].score, -1.0f);
}

TEST_F(FdLm, NetworkFailures) {
    Frame det(kNetW, kNetH);
    det.face(100, 40, 80, 100, 0.9f);
    Outputs o(2);
    KORA_FD_LM_PARAM p = param(det, det, o, 2);
    p.net_id = kora::net::kFaceDetection90;  // not loaded
    MsgCapture cap;
    EXPECT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), -1);
    EXPECT_TRUE(cap.has("get fd_lm network input desc failed.", 1, "task_fd_lm_proc"));
    p.net_id = kDet;
    ASSERT_EQ(npusim_inject_failure(NPUSIM_CALL_NET_PROC, NPUSIM_ANY_PARAM, 0, -211), 0);
    EXPECT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), -1);
    EXPECT_TRUE(cap.has("fd_lm forward failed.", 1, "task_fd_lm_proc"));
    EXPECT_EQ(p.face_num, 2);  // nothing written
    EXPECT_EQ(o.objects[0].score, -1.0f);
    npusim_clear_failures();
    EXPECT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
    EXPECT_EQ(p.face_num, 1);
    // Init with its buffer in place answers 0 and keeps it.
    EXPECT_EQ(task_fd_lm_init(), 0);
}

}  // namespace
