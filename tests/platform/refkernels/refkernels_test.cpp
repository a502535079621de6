// The reference kernels write their networks' layouts exactly: what the
// tasks decode from them is what the detectors found when called alone.
// The frame has the detectors' input geometry, so the tasks hand it to the
// networks unchanged and both sides see the same pixels.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analyze.h"
#include "kora/core/kora.h"
#include "refkernels.h"
#include "support/temp_dir.h"
#include "tessa.h"

namespace {

// Runs the reference kernels over one composed frame in two ways, directly through refk_detect and
// as installed networks behind the kora tasks, and compares what comes back. The suite set-up
// builds the frame, installs the model pack in a temporary directory, points KORA_MODEL_ROOT at it
// and loads the networks. The tests share this static state, so it has to be complete before the
// first of them runs. Direct detections are in pixels and are normalised before they are matched
// with the tasks' boxes.
const char *const kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const char *const kBasketball = "/usr/share/doc/opencv-doc/examples/data/basketball1.png";
// Both the tasks and the filtering of the direct detections use this value, so the two sides cut
// at the same score.
constexpr float kThresh = 0.6f;
// int16 layers: 12 fractional bits for the detector's records (a centre
// offset of 1/4096 of a 32-pixel cell), 14 for the face records.
constexpr float kBoxTol = 2e-3f, kScoreTol = 1e-3f;

bool exists(const char *p) {
    struct stat st;
    return stat(p, &st) == 0;
}

// Intersection over union. Two boxes 0.4 wide and 0.4 high, shifted by 0.2 sideways, share 0.2 *
// 0.4 = 0.08 of a union of 0.24, which gives 1/3.
float iou(const KORA_BOX &a, const KORA_BOX &b) {
    const float iw = std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin);
    const float ih = std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin);
    // Boxes apart on both axes have two negative sides, whose product would otherwise pass for a
    // real overlap.
    if (iw <= 0 || ih <= 0) return 0;
    const float i = iw * ih;
    return i / ((a.xmax - a.xmin) * (a.ymax - a.ymin) + (b.xmax - b.xmin) * (b.ymax - b.ymin) - i);
}

KORA_BOX norm(const REFK_DET &d) {
    return {d.x0 / REFK_DET_WIDTH, d.y0 / REFK_DET_HEIGHT, d.x1 / REFK_DET_WIDTH,
            d.y1 / REFK_DET_HEIGHT};
}

// Each edge is held to the tolerance by itself: kBoxTol allows 2 pixels per 1000 of the frame's
// side. A NaN coordinate fails the comparison, so it never matches.
bool near(const KORA_BOX &a, const KORA_BOX &b, float tol) {
    return fabsf(a.xmin - b.xmin) <= tol && fabsf(a.ymin - b.ymin) <= tol &&
           fabsf(a.xmax - b.xmax) <= tol && fabsf(a.ymax - b.ymax) <= tol;
}

// Message sink that drops everything, which keeps the library's diagnostics out of the test
// output.
void quiet(int, const char *, int, const char *, void *) {}

std::string describe(const std::vector<REFK_DET> &dets) {
    std::string s = "the detectors alone found:";
    char line[160];
    for (const REFK_DET &d : dets) {
        const KORA_BOX b = norm(d);
        // The line is cut at the buffer's size if the numbers run long.
        snprintf(line, sizeof line, "\n  class %d at %g, %g, %g, %g score %g", d.cls, b.xmin,
                 b.ymin, b.xmax, b.ymax, d.score);
        s += line;
    }
    return s;
}

class RefKernelsTest : public ::testing::Test {
protected:
    // An early return or a failed ASSERT leaves only this function, not the suite. ready_ is
    // therefore set last, and SetUp reads it to tell whether the whole sequence went through.
    static void SetUpTestSuite() {
        if (!exists(kAstronaut) || !exists(kBasketball) || !dir_->ok()) return;
        // Both photographs on one frame of the detectors' input size.
        cv::Mat canvas(REFK_DET_HEIGHT, REFK_DET_WIDTH, CV_8UC3, cv::Scalar(128, 128, 128));
        cv::Mat a = cv::imread(kAstronaut), b = cv::imread(kBasketball), as, bs;
        // The pictures are stretched to the exact size of their target rectangles, which copying
        // into a part of the canvas requires.
        cv::resize(a, as, cv::Size(720, 720), 0, 0, cv::INTER_LINEAR);
        cv::resize(b, bs, cv::Size(560, 420), 0, 0, cv::INTER_LINEAR);
        as.copyTo(canvas(cv::Rect(0, 0, 720, 720)));
        // Covers columns 720 to 1279 and rows 150 to 569, right beside the first picture; what
        // neither covers stays grey.
        bs.copyTo(canvas(cv::Rect(720, 150, 560, 420)));
        std::string why;
        ASSERT_TRUE(analyze::frame_from_bgr(canvas, frame_, why)) << why;
        ASSERT_EQ(frame_.width, (uint32_t)REFK_DET_WIDTH);
        ASSERT_EQ(frame_.height, (uint32_t)REFK_DET_HEIGHT);
        tessa_set_msg_sink(quiet, nullptr);
        ASSERT_EQ(refk_init(nullptr), REFK_OK);
        ASSERT_EQ(refk_install_pack(dir_->path().c_str()), REFK_OK);
        // Has to come before the loads below, which look for their model files under this root.
        setenv("KORA_MODEL_ROOT", dir_->path().c_str(), 1);
        ASSERT_EQ(kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_MAX) - 1), 0);
        for (unsigned id : {REFK_NET_DETECTOR, REFK_NET_FACE_LM, REFK_NET_LANDMARK}) {
            KORA_LOAD_PARAM p = {};
            p.net_id = id;
            ASSERT_EQ(kora_proc_task(KORA_TASK_LOAD, &p), 0) << id;
        }
        ready_ = true;
    }
    // Also runs when set-up stopped early, so the context is closed only if it was completed. The
    // context goes before the kernels its networks run on.
    static void TearDownTestSuite() {
        if (ready_) kora_ctx_deinit();
        refk_shutdown();
        tessa_set_msg_sink(nullptr, nullptr);
        delete dir_;
        dir_ = nullptr;
    }
    // Missing photographs skip the test; any other reason for an incomplete set-up fails it.
    void SetUp() override {
        if (!exists(kAstronaut) || !exists(kBasketball))
            GTEST_SKIP() << "photographs missing (scripts/install-deps.sh analyze test)";
        ASSERT_TRUE(ready_);
    }

    // The expected side of the comparisons: at most 64 detections, straight from the detectors. A
    // negative count is recorded as a failure and becomes an empty list, so the vector is never
    // built from a reversed range.
    static std::vector<REFK_DET> alone(int flags) {
        REFK_DET d[64];
        const int n = refk_detect(frame_.nv12.data(), frame_.width, frame_.height, frame_.width,
                                  flags, d, 64);
        EXPECT_GE(n, 0);
        return std::vector<REFK_DET>(d, d + std::max(n, 0));
    }
    // Points at the shared frame's own bytes without copying them, so a task that wrote to its
    // input would change it for later tests.
    static KORA_BUFFER buffer() {
        KORA_BUFFER b = {};
        b.va = frame_.nv12.data();
        b.size = (uint32_t)frame_.nv12.size();
        return b;
    }
    // Stride, width, height: the rows are packed, so the stride equals the width.
    static KORA_IMG_SIZE size() { return {frame_.width, frame_.width, frame_.height}; }

    static analyze::Frame frame_;
    static bool ready_;
    static test_support::TempDir *dir_;
};

analyze::Frame RefKernelsTest::frame_;
bool RefKernelsTest::ready_ = false;
// Created during static initialisation, ahead of set-up; holding a pointer lets the tear-down
// destroy it at a chosen moment.
test_support::TempDir *RefKernelsTest::dir_ = new test_support::TempDir("refkernels_test");

TEST_F(RefKernelsTest, DetectorDecodesToTheDetectorsOwnBoxes) {
    const std::vector<REFK_DET> dets = alone(REFK_DETECT_PEOPLE | REFK_DETECT_FACES);
    KORA_OBJECT objs[50] = {};
    KORA_OD_PARAM p = {};
    p.net_id = REFK_NET_DETECTOR;
    p.score_thresh = kThresh;
    p.objects = objs;
    // Goes in as the capacity of objs and comes back as the number of results.
    p.object_num = 50;
    p.in_buf = buffer();
    p.img_size = size();
    ASSERT_EQ(kora_proc_task(KORA_TASK_OD, &p), 0);
    ASSERT_GT(p.object_num, 1);
    int persons = 0, faces = 0;
    // Every result is a detection, with its box, score and class code.
    for (int k = 0; k < p.object_num; k++) {
        bool found = false;
        // One detection has to agree in class, box and score together. The task reports a person
        // as class 0 and a face as class 2.
        for (const REFK_DET &d : dets)
            found |= objs[k].cls == (d.cls == REFK_CLASS_PERSON ? 0 : 2) &&
                     near(objs[k].box, norm(d), kBoxTol) &&
                     fabsf(objs[k].score - d.score) <= kScoreTol;
        EXPECT_TRUE(found) << "result " << k << " class " << objs[k].cls << " at "
                           << objs[k].box.xmin << ", " << objs[k].box.ymin << ", "
                           << objs[k].box.xmax << ", " << objs[k].box.ymax << " score "
                           << objs[k].score << "\n"
                           << describe(dets);
        persons += objs[k].cls == 0;
        faces += objs[k].cls == 2;
    }
    // The loop above would also accept results of a single class, so each kind has to appear at
    // least once.
    EXPECT_GE(persons, 1);
    EXPECT_GE(faces, 1);
    // Every detection above the threshold is a result, unless a better one
    // of its class overlaps it enough to suppress it.
    for (size_t k = 0; k < dets.size(); k++) {
        if (dets[k].score < kThresh) continue;
        bool kept = false, suppressed = false;
        for (int j = 0; j < p.object_num; j++) kept |= near(objs[j].box, norm(dets[k]), kBoxTol);
        // A detection scored 0.7 may be absent if another of its class scores 0.8 and overlaps it
        // by 0.5, since 0.45 is enough. Equal scores count too, as either of the two may have been
        // the one kept.
        for (size_t j = 0; j < dets.size(); j++)
            suppressed |= j != k && dets[j].cls == dets[k].cls && dets[j].score >= dets[k].score &&
                          iou(norm(dets[j]), norm(dets[k])) >= 0.45f;
        EXPECT_TRUE(kept || suppressed) << "detection " << k;
    }
}

TEST_F(RefKernelsTest, FaceRecordsAndLandmarkLayout) {
    const std::vector<REFK_DET> dets = alone(REFK_DETECT_FACES);
    KORA_OBJECT objs[20] = {};
    KORA_BOX boxes[20] = {};
    KORA_FACE_INFO faces[20] = {};
    KORA_FD_LM_PARAM p = {};
    p.net_id = REFK_NET_FACE_LM;
    p.objects = objs;
    p.object_num = 20;
    p.boxes = boxes;
    p.faces = faces;
    p.score_thresh = kThresh;
    p.face_num = 20;
    p.det_buf = p.frame_buf = buffer();
    p.det_size = p.frame_size = size();
    p.head_pose = 1;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &p), 0);
    size_t above = 0;
    for (const REFK_DET &d : dets) above += d.score >= kThresh;
    // Without a face above the threshold the loops below would check nothing.
    ASSERT_GE(above, 1u);
    ASSERT_EQ(p.face_num, above);
    // The records come in the detector's order, with its boxes, scores and
    // five points (pixels of the frame, truncated).
    for (size_t k = 0; k < above; k++) {
        // Pairing by index relies on the detections above the threshold standing first in the
        // direct list.
        EXPECT_TRUE(near(boxes[k], norm(dets[k]), 1e-3f)) << k;
        EXPECT_NEAR(objs[k].score, dets[k].score, kScoreTol);
        EXPECT_EQ(objs[k].cls, 2);
        for (int j = 0; j < 5; j++) {
            // Truncation moves a point by less than a pixel: 123.7 becomes 123, which is 0.7 away.
            EXPECT_NEAR(faces[k].landmarks[j].x, dets[k].points[j][0], 1.0f) << k << "/" << j;
            EXPECT_NEAR(faces[k].landmarks[j].y, dets[k].points[j][1], 1.0f) << k << "/" << j;
        }
    }
    // The landmark network's key points (96, 97, 54, 76, 82 of its 98) are
    // the same five points, found again on the task's face crop.
    KORA_FACE_INFO refined[20];
    // The landmark task gets copies, because it writes its points into the records it is given and
    // the first task's points are still needed for comparison.
    memcpy(refined, faces, sizeof faces);
    KORA_BOX rb[20];
    memcpy(rb, boxes, sizeof boxes);
    KORA_FLM_PARAM f = {};
    f.boxes = rb;
    f.faces = refined;
    f.face_num = p.face_num;
    f.frame_buf = buffer();
    f.frame_size = size();
    f.flm_enable = 1;
    f.rotate_type = 3;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FLM, &f), 0);
    ASSERT_EQ(f.face_num, p.face_num);
    // The distance counts both axes: an offset of (2, 3) is about 3.6 pixels and passes, while (3,
    // 3) is about 4.2 and fails.
    for (size_t k = 0; k < above; k++)
        for (int j = 0; j < 5; j++)
            EXPECT_LE(hypot(refined[k].landmarks[j].x - faces[k].landmarks[j].x,
                            refined[k].landmarks[j].y - faces[k].landmarks[j].y),
                      4.0)
                << k << "/" << j;
}

}  // namespace
