// The test models of tests/support/detector_model.h on the network runtime
// (the test thread plays the worker): the decoder gives back the detections
// a test asked for, the classifier its scores, and both keep the frame the
// accelerator read.
#include <gtest/gtest.h>

#include "kora/core/kora.h"
#include "kora/network/model_fixture.h"
#include "kora/network/net_table.h"
#include "support/detector_model.h"

namespace {

constexpr unsigned kDet = kora::net::kObjDetection, kCls = kora::net::kPedestrianCheck;

// Calls the network runtime directly, without the task engine, to show that the fake detector and
// classifier can be relied on by the other tests. A model is installed at a path, its network is
// loaded by id, and network_forward then runs it on a plain byte buffer. What comes out is
// compared with what the test asked for, and the frame kept by the model with the one sent in.
class TestModels : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(network_ctx_init(), 0); }
    void TearDown() override { network_ctx_deinit(); }
    ModelRoot root_;
};

TEST_F(TestModels, DetectorAnswersTheBoxesAndKeepsTheFrame) {
    TestDetector det("t_detector", 128, 64);
    det.install(kora::net::model_path(kDet), DetectorDesc{{}, {}, 0.45, 0.1});
    const std::vector<TestDetection> want = {
        {{0.05f, 0.1f, 0.2f, 0.5f}, 0.875f, 3},    // small, layer 0
        {{0.3f, 0.05f, 0.95f, 0.95f}, 0.75f, 0},   // large, layer 2
        {{-0.1f, 0.6f, 0.25f, 1.2f}, 0.625f, 11},  // beyond the input
        {{0.06f, 0.12f, 0.19f, 0.48f}, 0.5f, 5},   // same cell as the first
    };
    det.set_detections(want);
    ASSERT_EQ(network_load(kDet), 0);
    std::vector<uint8_t> frame(128 * 64 * 3 / 2);
    for (size_t k = 0; k < frame.size(); k++) frame[k] = (uint8_t)(k * 7 + 3);
    YOLO_RESULT res[YOLO_MAX_RESULTS];
    KORA_BUFFER in = {frame.data(), 0, (uint32_t)frame.size()};
    KORA_BUFFER out = {(uint8_t *)res, 0, sizeof res};
    ASSERT_EQ(network_forward(kDet, &in, &out), 0);
    ASSERT_EQ(out.size, want.size() * sizeof(YOLO_RESULT));
    for (size_t k = 0; k < want.size(); k++) {  // sorted by score, as asked
        EXPECT_NEAR(res[k].xmin, want[k].box.xmin, DetectorTolerance) << k;
        EXPECT_NEAR(res[k].ymin, want[k].box.ymin, DetectorTolerance) << k;
        EXPECT_NEAR(res[k].xmax, want[k].box.xmax, DetectorTolerance) << k;
        EXPECT_NEAR(res[k].ymax, want[k].box.ymax, DetectorTolerance) << k;
        EXPECT_EQ(res[k].score, want[k].score) << k;
        EXPECT_EQ(res[k].cls, (float)want[k].cls) << k;
    }
    EXPECT_EQ(det.runs(), 1u);
    TestFrame seen = det.last_frame();
    EXPECT_EQ(seen.width, 128u);
    EXPECT_EQ(seen.height, 64u);
    EXPECT_EQ(seen.bytes, frame);

    det.fail_runs(1);
    EXPECT_EQ(network_forward(kDet, &in, &out), -1);
    EXPECT_EQ(network_forward(kDet, &in, &out), 0);
    EXPECT_EQ(det.runs(), 3u);
}

TEST_F(TestModels, ClassifierAnswersItsScoresRunByRun) {
    TestClassifier cls("t_classifier", 32, 64);
    cls.install(kora::net::model_path(kCls));
    cls.queue_scores({{0.5f, -1.25f, 3.0f, 7.5f}, {1, 2, 3, 4}});
    ASSERT_EQ(network_load(kCls), 0);
    std::vector<uint8_t> frame(32 * 64 * 3 / 2, 9);
    float scores[4];
    KORA_BUFFER in = {frame.data(), 0, (uint32_t)frame.size()};
    KORA_BUFFER out = {(uint8_t *)scores, 0, sizeof scores};
    ASSERT_EQ(network_forward(kCls, &in, &out), 0);
    EXPECT_EQ(std::vector<float>(scores, scores + 4), (std::vector<float>{0.5f, -1.25f, 3, 7.5f}));
    frame[0] = 1;
    ASSERT_EQ(network_forward(kCls, &in, &out), 0);
    EXPECT_EQ(std::vector<float>(scores, scores + 4), (std::vector<float>{1, 2, 3, 4}));
    ASSERT_EQ(network_forward(kCls, &in, &out), 0);
    EXPECT_EQ(std::vector<float>(scores, scores + 4), (std::vector<float>(4, 0.0f)));
    std::vector<TestFrame> frames = cls.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].luma(0, 0), 9);
    EXPECT_EQ(frames[1].luma(0, 0), 1);
}

}  // namespace
