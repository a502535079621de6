// The head detection family, called directly: the test thread plays the
// engine's worker, with a test detector whose kernel answers chosen boxes.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "kora/core/kora.h"
#include "kora/network/model_fixture.h"
#include "kora/network/net_table.h"
#include "support/detector_model.h"
#include "support/msg_capture.h"

namespace {

// The family runs the detector its caller names (net_id).
constexpr unsigned kDet = kora::net::kMot;
// A frame of this size with stride 128 takes 128 x 64 x 3 / 2 = 12288 bytes, which is what frame_
// holds. The detector is built with the same size, so a record from param() matches the network
// without resizing.
constexpr uint32_t kW = 128, kH = 64;

// Runs each test on a fresh network context with the detector already loaded. param() gives a
// record the family accepts, and a test then spoils one part of it or sets the boxes the detector
// answers.
class HeadTask : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(network_ctx_init(), 0);
        // A high suppression threshold keeps the decoder from thinning the
        // overlaps that the family's own rule is tested on.
        det_.install(kora::net::model_path(kDet), DetectorDesc{{}, {}, 0.99, 0.01});
        // The model has to be installed under its path before this load, and the context has to
        // exist before both uses of it.
        ASSERT_EQ(network_load(kDet), 0);
        // The bytes wrap at 256, and since 31 is odd, 256 neighbouring bytes all differ. A shifted
        // or rescaled frame would therefore fail the byte comparison with what the detector read.
        for (size_t k = 0; k < frame_.size(); k++) frame_[k] = (uint8_t)(k * 31);
        // Marks each result byte, so a field nobody wrote still reads 0x5A, or 0x5A5A5A5A as a
        // 32-bit class.
        memset(out_, 0x5A, sizeof out_);
    }
    void TearDown() override { network_ctx_deinit(); }

    KORA_HEAD_PARAM param(float thresh) {
        KORA_HEAD_PARAM p = {};
        p.net_id = kDet;
        p.score_thresh = thresh;
        p.head_detection_result = out_;
        // A marker rather than a capacity: the tests expect 777 to survive each refused or failed
        // call, and a successful one to replace it with the number of results.
        p.head_num = 777;
        p.in_buf = {frame_.data(), 0, (uint32_t)frame_.size()};
        p.img_size = {kW, kW, kH};
        return p;
    }
    // Scores of the results.
    std::vector<float> scores(const KORA_HEAD_PARAM &p) const {
        std::vector<float> s;
        for (unsigned k = 0; k < p.head_num; k++) s.push_back(out_[k].score);
        return s;
    }

    ModelRoot root_;
    TestDetector det_{"head_boxes", kW, kH};
    std::vector<uint8_t> frame_ = std::vector<uint8_t>(kW * kH * 3 / 2);
    // The four records past the cap catch a proc that writes more than KORA_HEAD_MAX results.
    KORA_OBJECT out_[KORA_HEAD_MAX + 4];
};

TEST_F(HeadTask, CheckRefusals) {
    struct Case {
        const char *what;
        void (*edit)(KORA_HEAD_PARAM &);
        const char *message;  // null: accepted
    } cases[] = {
        {"as built", [](KORA_HEAD_PARAM &) {}, nullptr},
        {"no frame", [](KORA_HEAD_PARAM &p) { p.in_buf.va = nullptr; }, "invalid in_buf."},
        {"stride below width", [](KORA_HEAD_PARAM &p) { p.img_size.stride = kW - 1; },
         "invalid hd input image size."},
        {"buffer a byte short", [](KORA_HEAD_PARAM &p) { p.in_buf.size -= 1; },
         "invalid hd input image size."},
        {"no results", [](KORA_HEAD_PARAM &p) { p.head_detection_result = nullptr; },
         "head_detection_result is NULL."},
        {"no size limit",
         [](KORA_HEAD_PARAM &p) {
             // An 8 x 8 frame needs 96 bytes and the buffer has 12288, so the check passes.
             // Matching the network's size is left to the proc.
             p.img_size = {8, 8, 8};
         },
         nullptr},
    };
    for (const Case &c : cases) {
        // Each case edits a new record, so one case's damage cannot cause the next one's refusal.
        KORA_HEAD_PARAM p = param(0.5f);
        c.edit(p);
        MsgCapture cap;
        EXPECT_EQ(task_head_check(&p), c.message ? -1 : 0) << c.what;
        if (c.message) {
            EXPECT_TRUE(cap.has(c.message, 3, "task_head_check")) << c.what;
            // The proc refuses the same, before it runs anything.
            EXPECT_EQ(task_head_proc(&p), -1) << c.what;
            EXPECT_TRUE(cap.has(c.message, 3, "task_head_proc")) << c.what;
            EXPECT_EQ(p.head_num, 777);
        }
    }
    MsgCapture cap;
    EXPECT_EQ(task_head_check(nullptr), -1);
    EXPECT_EQ(task_head_proc(nullptr), -1);
    // One message from the check and one from the proc, both called with null just above.
    EXPECT_EQ(cap.count("invalid param.", 3), 2);
    EXPECT_EQ(det_.runs(), 0u);
    EXPECT_EQ(task_head_init(), 0);
    task_head_deinit();
}

TEST_F(HeadTask, OnlyTheNetworkGeometryIsTaken) {
    // 30000 bytes are exactly enough for 200 x 100 and more than enough for the 130-byte stride.
    // The buffer check therefore passes, and the refusal can only come from the geometry. The
    // second size differs from the network's in stride alone.
    std::vector<uint8_t> big(200 * 100 * 3 / 2);
    for (KORA_IMG_SIZE s : {KORA_IMG_SIZE{200, 200, 100}, KORA_IMG_SIZE{kW + 2, kW, kH}}) {
        KORA_HEAD_PARAM p = param(0.5f);
        p.in_buf = {big.data(), 0, (uint32_t)big.size()};
        p.img_size = s;
        MsgCapture cap;
        EXPECT_EQ(task_head_proc(&p), -1);
        EXPECT_TRUE(cap.has("head_net in_img resolution is wrong", 3, "task_head_proc"));
        EXPECT_EQ(p.head_num, 777);
    }
    KORA_HEAD_PARAM p = param(0.5f);
    p.net_id = kora::net::kObjDetection180;  // not loaded
    MsgCapture cap;
    EXPECT_EQ(task_head_proc(&p), -1);
    EXPECT_TRUE(cap.has("get hd network input desc failed.", 3, "task_head_proc"));
    EXPECT_EQ(det_.runs(), 0u);

    // The frame of the network's geometry reaches it as it is.
    det_.set_detections({{{0.1f, 0.2f, 0.3f, 0.6f}, 0.875f, 0}});
    KORA_HEAD_PARAM q = param(0.5f);
    ASSERT_EQ(task_head_proc(&q), 0);
    EXPECT_EQ(det_.last_frame().bytes, frame_);
    ASSERT_EQ(q.head_num, 1);
    EXPECT_NEAR(out_[0].box.ymax, 0.6f, DetectorTolerance);
    EXPECT_EQ(out_[0].score, 0.875f);
    EXPECT_EQ(out_[0].cls, 0x5A5A5A5A);  // only box and score are written
    EXPECT_EQ(out_[0].valid, 0x5A);

    // The record is good this time and the detector's run itself fails, which must leave the count
    // as untouched as a refusal does.
    det_.fail_runs(1);
    KORA_HEAD_PARAM r = param(0.5f);
    EXPECT_EQ(task_head_proc(&r), -1);
    EXPECT_EQ(r.head_num, 777);
}

// The overlap is measured against each box by itself, not against their union. In the 30 % case
// the shared strip is 0.12 x 0.6 = 0.072 of 0.24, so both stay. In the case of three boxes, the
// last one only touches the big box at x = 0.5, but shares 0.05 x 0.2 = 0.01 with the second, half
// of its own 0.02. It goes although the second was itself dropped.
TEST_F(HeadTask, OverlapOfFortyPercentOfEitherBoxDropsTheLaterOne) {
    const KORA_BOX big = {0.1f, 0.1f, 0.5f, 0.7f};
    struct Case {
        const char *what;
        std::vector<TestDetection> dets;
        std::vector<float> kept;
    } cases[] = {
        {"covers 50 % of the later small box, 3 % of the earlier",
         {{big, 0.875f, 0}, {{0.45f, 0.2f, 0.55f, 0.4f}, 0.75f, 0}},
         {0.875f}},
        {"covers 50 % of the earlier small box",
         {{{0.45f, 0.2f, 0.55f, 0.4f}, 0.875f, 0}, {big, 0.75f, 1}},
         {0.875f}},
        {"covers 30 % of each",
         {{big, 0.875f, 0}, {{0.38f, 0.1f, 0.78f, 0.7f}, 0.75f, 0}},
         {0.875f, 0.75f}},
        {"a dropped record still drops later ones",
         {{big, 0.875f, 0},
          {{0.45f, 0.2f, 0.55f, 0.4f}, 0.75f, 0},
          {{0.5f, 0.2f, 0.6f, 0.4f}, 0.625f, 0}},
         {0.875f}},
        {"touching edges do not overlap",
         {{big, 0.875f, 0}, {{0.5f, 0.1f, 0.9f, 0.7f}, 0.75f, 0}},
         {0.875f, 0.75f}},
    };
    for (const Case &c : cases) {
        det_.set_detections(c.dets);
        KORA_HEAD_PARAM p = param(0.5f);
        ASSERT_EQ(task_head_proc(&p), 0) << c.what;
        // These scores are sums of powers of two, which a float holds exactly, so they can be
        // compared without a tolerance.
        EXPECT_EQ(scores(p), c.kept) << c.what;
    }
}

TEST_F(HeadTask, ThresholdEqualityEndsTheScanAndBoxesAreClamped) {
    det_.set_detections({{{-0.2f, 0.1f, 0.2f, 0.4f}, 0.875f, 0},
                         {{0.6f, 0.5f, 0.8f, 1.3f}, 0.75f, 0},
                         {{0.3f, 0.1f, 0.4f, 0.3f}, 0.625f, 0},
                         {{0.3f, 0.6f, 0.4f, 0.8f}, 0.5f, 0}});
    // The third detection scores exactly 0.625 and is left out, so a result has to score above the
    // threshold. The first two remain, one reaching past the left edge and one past the bottom.
    KORA_HEAD_PARAM p = param(0.625f);
    ASSERT_EQ(task_head_proc(&p), 0);
    EXPECT_EQ(scores(p), (std::vector<float>{0.875f, 0.75f}));
    EXPECT_EQ(out_[0].box.xmin, 0.f);
    EXPECT_EQ(out_[1].box.ymax, 1.f);
    EXPECT_NEAR(out_[1].box.ymin, 0.5f, DetectorTolerance);
}

// Two detections are real, and the empty records after them score 0, which is above -0.5. They
// count as results too, until KORA_HEAD_MAX stops the filling.
TEST_F(HeadTask, NegativeThresholdFillsUpToTheCapWithEmptyRecords) {
    det_.set_detections(
        {{{0.1f, 0.1f, 0.3f, 0.5f}, 0.875f, 0}, {{0.6f, 0.1f, 0.8f, 0.5f}, 0.75f, 0}});
    KORA_HEAD_PARAM p = param(-0.5f);
    ASSERT_EQ(task_head_proc(&p), 0);
    ASSERT_EQ(p.head_num, KORA_HEAD_MAX);
    EXPECT_EQ(out_[1].score, 0.75f);
    for (unsigned k = 2; k < KORA_HEAD_MAX; k++) {
        EXPECT_EQ(out_[k].score, 0.f) << k;
        EXPECT_EQ(out_[k].box.xmax, 0.f) << k;
    }
    // Both records still hold the 0x5A fill. As a float that pattern is an ordinary number, not a
    // NaN, so the two compare equal.
    EXPECT_EQ(out_[KORA_HEAD_MAX].score, out_[KORA_HEAD_MAX + 1].score);  // untouched
    EXPECT_EQ(out_[KORA_HEAD_MAX].cls, 0x5A5A5A5A);
}

}  // namespace
