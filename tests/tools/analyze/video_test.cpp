// The analyze tool's video path on its own: a capture thread decodes with
// FFmpeg and hands frames through libdevutil's ring buffer to the analysis
// on the calling thread.  No engine: the analysis is a callback that
// records what it got, fast or slow.  Runs under ThreadSanitizer too.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "analyze.h"
#include "support/temp_dir.h"

namespace {

class VideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // Twelve frames of a moving test pattern, 10 frames per second.
        const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=10 -frames:v 12 "
                                "-c:v mpeg4 '" + dir_.file("v.avi") + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    test_support::TempDir dir_{"video_test"};
};

TEST_F(VideoTest, UnpacedEveryFrameArrivesInOrder) {
    ASSERT_TRUE(analyze::is_video(dir_.file("v.avi")));
    std::vector<long> seen;
    analyze::VideoStats st;
    std::string why;
    ASSERT_TRUE(analyze::run_video(
        dir_.file("v.avi"), false,
        [&](const analyze::Frame &f, long index) {
            EXPECT_EQ(f.pic_width, 320u);
            EXPECT_EQ(f.pic_height, 240u);
            seen.push_back(index);
            usleep(20000);  // slower than decoding: the capture side must wait
        },
        st, why))
        << why;
    ASSERT_EQ(seen.size(), 12u);
    for (size_t k = 0; k < seen.size(); k++) EXPECT_EQ(seen[k], (long)k);
    EXPECT_EQ(st.decoded, 12);
    EXPECT_EQ(st.analysed, 12);
    EXPECT_EQ(st.dropped, 0);
    EXPECT_GT(st.wall_s, 0);
}

TEST_F(VideoTest, PacedSlowAnalysisDropsFrames) {
    std::vector<long> seen;
    analyze::VideoStats st;
    std::string why;
    // 250 ms per frame against a frame every 100 ms.
    ASSERT_TRUE(analyze::run_video(
        dir_.file("v.avi"), true,
        [&](const analyze::Frame &, long index) {
            seen.push_back(index);
            usleep(250000);
        },
        st, why))
        << why;
    EXPECT_EQ(st.decoded, 12);
    EXPECT_EQ(st.analysed, (long)seen.size());
    EXPECT_EQ(st.analysed + st.dropped, 12);
    EXPECT_GT(st.dropped, 0);
    for (size_t k = 1; k < seen.size(); k++) EXPECT_GT(seen[k], seen[k - 1]);  // never backwards
    // The stream runs at its own pace: about 1.2 s, however slow the analysis.
    EXPECT_LT(st.wall_s, 5.0);
}

TEST_F(VideoTest, NotAVideo) {
    {
        FILE *f = fopen(dir_.file("x.avi").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("no video here", f);
        fclose(f);
    }
    EXPECT_FALSE(analyze::is_video(dir_.file("x.avi")));
    analyze::VideoStats st;
    std::string why;
    EXPECT_FALSE(analyze::run_video(dir_.file("x.avi"), false, [](const analyze::Frame &, long) {}, st, why));
    EXPECT_FALSE(why.empty());
}

}  // namespace
