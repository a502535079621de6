/*
 * Checks the head angles estimated from five landmarks against worked faces, mirrored and tilted
 * faces, bad arguments and points without spread. The estimate needs a model that hp_init sets up
 * and hp_free drops; the fixture wraps each test in that pair, since the model is shared by all
 * callers. Angles come back as pitch, yaw and roll, with pitch resting at 90 rather than 0.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kora/core/kora.h"
#include "support/msg_capture.h"

namespace {

class HeadPose : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(hp_init(), 0); }
    void TearDown() override { hp_free(); }
};

// Landmarks and the three angles expected for them: a face pitched by 19 degrees is listed as 90 +
// 19 = 109.
struct PoseCase {
    const char *name;
    KORA_POINT_U16 pts[5];
    float a0, a1, a2, tol;
};

TEST_F(HeadPose, WorkedFaces) {
    const PoseCase cases[] = {
        {"frontal", {{255, 166}, {345, 166}, {300, 200}, {270, 230}, {330, 230}}, 90, 0, 0, 0.5f},
        {"yaw 20", {{248, 166}, {333, 166}, {300, 200}, {263, 230}, {320, 230}}, 90, 20, 0, 0.5f},
        {"pitch 19", {{255, 159}, {345, 159}, {300, 200}, {270, 220}, {330, 220}}, 109, 0, 0, 0.5f},
    };
    for (const auto &c : cases) {
        // Starts outside the tolerance of each expected angle, so an output left unwritten fails
        // the checks.
        float ang[3] = {-1, -1, -1};
        ASSERT_EQ(hp_estimate_head_pose(c.pts, 640, ang), 0) << c.name;
        EXPECT_NEAR(ang[0], c.a0, c.tol) << c.name;
        EXPECT_NEAR(ang[1], c.a1, c.tol) << c.name;
        EXPECT_NEAR(ang[2], c.a2, c.tol) << c.name;
    }
}

// Mirroring a face swaps the sign of yaw and roll; tilting it in the image
// plane shows up as roll.
TEST_F(HeadPose, SignsFollowTheFace) {
    const KORA_POINT_U16 right[5] = {{248, 166}, {333, 166}, {300, 200}, {263, 230}, {320, 230}};
    KORA_POINT_U16 left[5];
    const int order[5] = {1, 0, 2, 4, 3};
    // Mirrors about x = 300, the nose's column. The paired points also swap slots, or the face
    // would appear with its sides exchanged: slot 0 becomes (600 - 333, 166) = (267, 166).
    for (int i = 0; i < 5; ++i) left[i] = {uint16_t(600 - right[order[i]].x), right[order[i]].y};
    float r[3], l[3];
    ASSERT_EQ(hp_estimate_head_pose(right, 640, r), 0);
    ASSERT_EQ(hp_estimate_head_pose(left, 640, l), 0);
    EXPECT_NEAR(l[1], -r[1], 0.01f);
    EXPECT_NEAR(l[0], r[0], 0.01f);

    // The frontal face turned by 10 degrees about the nose.
    const float c = std::cos(0.1745329f), s = std::sin(0.1745329f);
    const float base[5][2] = {{255, 166}, {345, 166}, {300, 200}, {270, 230}, {330, 230}};
    KORA_POINT_U16 tilted[5];
    for (int i = 0; i < 5; ++i) {
        float dx = base[i][0] - 300, dy = base[i][1] - 200;
        // Rounding keeps the error within half a pixel: the first point lands at (261.6, 158.7)
        // and becomes (262, 159).
        tilted[i] = {uint16_t(std::lround(300 + c * dx - s * dy)),
                     uint16_t(std::lround(200 + s * dx + c * dy))};
    }
    float t[3];
    ASSERT_EQ(hp_estimate_head_pose(tilted, 640, t), 0);
    // Only the size of the roll is checked here, not its sign.
    EXPECT_NEAR(std::fabs(t[2]), 10.0f, 1.0f);
    EXPECT_NEAR(t[1], 0.0f, 1.0f);
}

TEST_F(HeadPose, FailuresLeaveAnglesAlone) {
    MsgCapture cap;
    const KORA_POINT_U16 pts[5] = {{255, 166}, {345, 166}, {300, 200}, {270, 230}, {330, 230}};
    float ang[3] = {7, 8, 9};
    EXPECT_EQ(hp_estimate_head_pose(pts, 0, ang), -1);
    EXPECT_TRUE(cap.has("hp_estimate_head_pose hp_posit fail.", 3, "hp_estimate_head_pose"));
    EXPECT_EQ(hp_estimate_head_pose(nullptr, 640, ang), -1);
    EXPECT_EQ(hp_estimate_head_pose(pts, 640, nullptr), -1);
    // Counts the two null arguments alone; the zero third argument logged a different message.
    EXPECT_EQ(cap.count("hp_estimate_head_pose have NULL pointer.", 3, "hp_estimate_head_pose"), 2);
    EXPECT_EQ(ang[0], 7.0f);
    EXPECT_EQ(ang[1], 8.0f);
    EXPECT_EQ(ang[2], 9.0f);
}

TEST_F(HeadPose, Lifecycle) {
    MsgCapture cap;
    const KORA_POINT_U16 pts[5] = {{255, 166}, {345, 166}, {300, 200}, {270, 230}, {330, 230}};
    float first[3], again[3];
    ASSERT_EQ(hp_estimate_head_pose(pts, 640, first), 0);
    EXPECT_EQ(hp_init(), 0);
    EXPECT_TRUE(cap.has("hp has been inited.", 1, "hp_init"));
    ASSERT_EQ(hp_estimate_head_pose(pts, 640, again), 0);
    // Exact equality: a repeated init returns 0 and leaves the results unchanged.
    EXPECT_EQ(first[1], again[1]);

    // One release is for every user: the model is gone until the next init.
    EXPECT_EQ(hp_free(), 0);
    // Releasing twice is accepted and also returns 0.
    EXPECT_EQ(hp_free(), 0);
    EXPECT_EQ(hp_estimate_head_pose(pts, 640, again), -1);
    // A missing model is reported with the same message as a null argument.
    EXPECT_TRUE(cap.has("hp_estimate_head_pose have NULL pointer."));
    EXPECT_EQ(hp_init(), 0);
    EXPECT_EQ(hp_estimate_head_pose(pts, 640, again), 0);
}

// Points that make |I| zero are not an error: the angles are not numbers.
TEST_F(HeadPose, DegenerateGivesNan) {
    const KORA_POINT_U16 same[5] = {{100, 100}, {100, 100}, {100, 100}, {100, 100}, {100, 100}};
    float ang[3];
    ASSERT_EQ(hp_estimate_head_pose(same, 640, ang), 0);
    // The call still returns 0, so a caller has to test for NaN itself; the return code does not
    // reveal it.
    EXPECT_TRUE(std::isnan(ang[1]));
}

}  // namespace
