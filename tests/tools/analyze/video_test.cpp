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
        const std::string cmd =
            "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=10 -frames:v 12 "
            "-c:v mpeg4 '" +
            dir_.file("v.avi") + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    test_support::TempDir dir_{"video_test"};
};

TEST_F(VideoTest, UnpacedEveryFrameArrivesInOrder) {
    std::string kind;
    ASSERT_EQ(analyze::probe_video(dir_.file("v.avi"), kind), analyze::VideoProbe::video) << kind;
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

// A stream whose frames grow from 32 x 32 to 640 x 480 (two H.264 streams
// back to back): the ring made for the small frames is re-made for the
// large ones, unpaced and paced alike.
TEST_F(VideoTest, FrameSizeGrowsMidStream) {
    const std::string small = dir_.file("small.h264"), large = dir_.file("large.h264"),
                      grow = dir_.file("grow.h264");
    for (const auto &f : {std::make_pair("32x32", small), std::make_pair("640x480", large)}) {
        const std::string cmd = std::string("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=") +
                                f.first + ":rate=10 -frames:v 5 -c:v libx264 '" + f.second + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    ASSERT_EQ(system(("cat '" + small + "' '" + large + "' > '" + grow + "'").c_str()), 0);
    for (bool paced : {false, true}) {
        std::vector<std::pair<long, uint32_t>> seen;  // index, width
        analyze::VideoStats st;
        std::string why;
        ASSERT_TRUE(analyze::run_video(
            grow, paced,
            [&](const analyze::Frame &f, long index) {
                seen.push_back({index, f.pic_width});
            },
            st, why))
            << why;
        EXPECT_EQ(st.decoded, 10) << "paced " << paced;
        EXPECT_EQ(st.analysed + st.dropped, 10) << "paced " << paced;
        EXPECT_TRUE(st.problems.empty()) << st.problems[0];
        for (const auto &s : seen)
            EXPECT_EQ(s.second, s.first < 5 ? 32u : 640u) << "frame " << s.first;
        if (!paced) {
            ASSERT_EQ(seen.size(), 10u);
            EXPECT_EQ(st.dropped, 0);
        }
        // The last frame is never overtaken by the end of the stream.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().first, 9) << "paced " << paced;
    }
}

TEST_F(VideoTest, NotAVideo) {
    {
        FILE *f = fopen(dir_.file("x.avi").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("no video here", f);
        fclose(f);
    }
    std::string kind;
    EXPECT_EQ(analyze::probe_video(dir_.file("x.avi"), kind), analyze::VideoProbe::not_video);
    analyze::VideoStats st;
    std::string why;
    EXPECT_FALSE(analyze::run_video(
        dir_.file("x.avi"), false, [](const analyze::Frame &, long) {}, st, why));
    EXPECT_FALSE(why.empty());
}

}  // namespace
