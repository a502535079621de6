// kora_analyze end to end on photographs that ship in Debian packages
// (scikit-image's data, OpenCV's samples), against boxes and points marked
// by hand.
//
// How the marks were made: each photograph was cropped around the face or
// person, scaled up with nearest-neighbour sampling (4x and 8x for faces)
// and overlaid with a grid of 5 or 10 source pixels; the eye centres
// (pupils), the nose tip (its highlight), the outer mouth corners and the
// box edges were read off the grid.  Face boxes run from cheek to cheek and
// from the brows to the chin; the person box from the head's top to the
// shoes and from the shoulder to the hands (the ball is not part of it).
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kora/core/kora.h"
#include "support/temp_dir.h"

namespace {

const std::string kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
const std::string kOpencvSamples = "/usr/share/doc/opencv-doc/examples/data/";
const std::string kAstronaut = kSkimage + "astronaut.png";     // python3-skimage
const std::string kBasketball = kOpencvSamples + "basketball1.png";  // opencv-doc
// Photographs without a person, each of which the people detector once
// took for one: the astronaut (seated, her upper body only; the helmet and
// the space shuttle), a rocket, a blob chart, and a small cartoon fish
// found only once scaled up.
const std::string kNoPerson[] = {kAstronaut, kSkimage + "rocket.jpg", kOpencvSamples + "detect_blob.png",
                                 kOpencvSamples + "HappyFish.jpg"};

// Marked by hand (see the top of the file), in pixels of the photograph.
constexpr float kAstronautFace[4] = {181, 87, 269, 178};
constexpr float kAstronautPoints[5][2] = {{204, 101}, {245, 103}, {223, 127}, {204, 141}, {245, 141}};
constexpr float kBasketballPerson[4] = {36, 80, 160, 478};
constexpr float kPointTolerance = 5;  // pixels; the face is about 90 pixels wide

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

float iou(const float a[4], const float b[4]) {
    const float iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    const float ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    if (iw <= 0 || ih <= 0) return 0;
    const float i = iw * ih;
    return i / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - i);
}

struct ToolRun {
    int status;
    std::string output;
};

std::string quote(const std::string &s) { return "'" + s + "'"; }

class AnalyzeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    std::string path(const std::string &name) const { return dir_.file(name); }

    // Runs the tool (with the test's model root) and returns its status and
    // its standard output and error together.
    ToolRun tool(const std::vector<std::string> &args, bool models = true) const {
        std::string cmd = quote(KORA_ANALYZE);
        if (models) cmd += " --models " + quote(path("models"));
        for (const std::string &a : args) cmd += " " + quote(a);
        cmd += " 2>&1";
        ToolRun r{-1, ""};
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
        const int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }
    // ffmpeg (test package group) makes the video and NV12 fixtures.
    void ffmpeg(const std::string &args) const {
        ASSERT_EQ(system(("ffmpeg -loglevel error -y " + args).c_str()), 0) << args;
    }

    test_support::TempDir dir_{"analyze_test"};
};

// The parsed JSON of one run.
struct Json {
    json_object *root = nullptr;
    explicit Json(const std::string &file) { root = json_object_from_file(file.c_str()); }
    ~Json() { json_object_put(root); }
    json_object *frames() const { return json_object_object_get(root, "frames"); }
    json_object *frame(size_t k) const { return json_object_array_get_idx(frames(), k); }
    json_object *summary() const { return json_object_object_get(root, "summary"); }
};

json_object *get(json_object *o, const char *key) { return json_object_object_get(o, key); }
double num(json_object *o, const char *key) { return json_object_get_double(get(o, key)); }
void read_box(json_object *o, float b[4]) {
    json_object *a = get(o, "box");
    for (int k = 0; k < 4; k++) b[k] = (float)json_object_get_double(json_object_array_get_idx(a, k));
}

// The face of a frame that overlaps the marked box most.
json_object *best_face(json_object *frame, const float marked[4], float *overlap) {
    json_object *faces = get(frame, "faces"), *best = nullptr;
    *overlap = 0;
    for (size_t k = 0; k < json_object_array_length(faces); k++) {
        float b[4];
        read_box(json_object_array_get_idx(faces, k), b);
        if (iou(b, marked) > *overlap) {
            *overlap = iou(b, marked);
            best = json_object_array_get_idx(faces, k);
        }
    }
    return best;
}

#define REQUIRE_FILE(p) \
    if (!exists(p)) GTEST_SKIP() << (p) << " is missing (scripts/install-deps.sh analyze)"

TEST_F(AnalyzeTest, AstronautFaceBoxLandmarksAndPose) {
    REQUIRE_FILE(kAstronaut);
    const ToolRun r = tool({"--tasks", "fd,flm", "--json", path("a.json"), kAstronaut});
    ASSERT_EQ(r.status, 0) << r.output;
    Json j(path("a.json"));
    ASSERT_NE(j.root, nullptr);
    ASSERT_EQ(json_object_array_length(j.frames()), 1u);
    json_object *frame = j.frame(0);
    EXPECT_EQ(num(frame, "width"), 512);
    EXPECT_EQ(num(frame, "height"), 512);
    EXPECT_GT(num(frame, "time_ms"), 0);
    float overlap;
    json_object *face = best_face(frame, kAstronautFace, &overlap);
    ASSERT_NE(face, nullptr) << r.output;
    EXPECT_GE(overlap, 0.5f);
    EXPECT_STREQ(json_object_get_string(get(face, "landmarks_from")), "landmark network");
    json_object *pts = get(face, "landmarks");
    KORA_POINT_U16 marked[5];
    for (int k = 0; k < 5; k++) {
        json_object *p = json_object_array_get_idx(pts, k);
        const double x = json_object_get_double(json_object_array_get_idx(p, 0));
        const double y = json_object_get_double(json_object_array_get_idx(p, 1));
        EXPECT_LE(hypot(x - kAstronautPoints[k][0], y - kAstronautPoints[k][1]), kPointTolerance)
            << "landmark " << k << " at " << x << ", " << y;
        marked[k] = {(uint16_t)kAstronautPoints[k][0], (uint16_t)kAstronautPoints[k][1]};
    }
    // Yaw and roll of the frontal face are near 0.  The five-point pose
    // model reads this smiling face as pitched by about 16 degrees (the nose
    // tip lies much nearer the raised mouth corners than the eyes); the
    // marked points give the same pitch, so the pipeline's pitch is held to
    // theirs.  (Yaw is not compared so: a nose tip 3 pixels to the side
    // turns this face's yaw by 6 degrees.)
    const double yaw = num(face, "yaw"), pitch = num(face, "pitch"), roll = num(face, "roll");
    EXPECT_LE(fabs(yaw), 15);
    EXPECT_LE(fabs(roll), 15);
    EXPECT_LE(fabs(pitch), 20);
    ASSERT_EQ(hp_init(), 0);
    float angles[3];
    ASSERT_EQ(hp_estimate_head_pose(marked, 512, angles), 0);
    hp_free();
    EXPECT_NEAR(pitch, angles[0] - 90, 5);
    // Quality grades are reported for the face.
    json_object *q = get(face, "quality");
    ASSERT_NE(q, nullptr);
    EXPECT_GT(num(q, "total"), 0);
}

TEST_F(AnalyzeTest, AnnotatedPictureHasTheInputSizeAndTheBoxes) {
    REQUIRE_FILE(kAstronaut);
    const ToolRun r = tool({"--tasks", "fd", "--json", path("a.json"), "--annotate", path("a.png"), kAstronaut});
    ASSERT_EQ(r.status, 0) << r.output;
    const cv::Mat in = cv::imread(kAstronaut), out = cv::imread(path("a.png"));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.cols, in.cols);
    EXPECT_EQ(out.rows, in.rows);
    Json j(path("a.json"));
    float overlap, b[4];
    json_object *face = best_face(j.frame(0), kAstronautFace, &overlap);
    ASSERT_NE(face, nullptr);
    read_box(face, b);
    // The face box is drawn in green (BGR 0, 255, 0) along its top edge;
    // the photograph has no such pixel there.
    int green = 0, orig = 0;
    for (int x = (int)b[0] + 3; x < (int)b[2] - 3; x++) {
        const cv::Vec3b p = out.at<cv::Vec3b>((int)b[1], x), q = in.at<cv::Vec3b>((int)b[1], x);
        green += p == cv::Vec3b(0, 255, 0);
        orig += q == cv::Vec3b(0, 255, 0);
    }
    EXPECT_GT(green, (int)(b[2] - b[0]) / 2);
    EXPECT_EQ(orig, 0);
}

TEST_F(AnalyzeTest, FaceDrawnOnceFromTheFaceTask) {
#if !defined(KORA_TASKS_OD_H) || !defined(KORA_TASKS_FD_LM_H)
    GTEST_SKIP() << "object or face detection is not in this build of libkora";
#endif
    REQUIRE_FILE(kAstronaut);
    const ToolRun r = tool({"--tasks", "od,fd", "--json", path("a.json"), "--annotate", path("a.png"), kAstronaut});
    ASSERT_EQ(r.status, 0) << r.output;
    Json j(path("a.json"));
    ASSERT_GE(json_object_array_length(get(j.frame(0), "objects")), 1u);  // the detector's face
    ASSERT_EQ(json_object_array_length(get(j.frame(0), "faces")), 1u);
    // Object boxes and labels other than persons are drawn in BGR 0, 200,
    // 255; the face task's record in green.  The face appears once, in green.
    const cv::Mat in = cv::imread(kAstronaut), out = cv::imread(path("a.png"));
    ASSERT_FALSE(out.empty());
    cv::Mat m;
    cv::inRange(out, cv::Scalar(0, 200, 255), cv::Scalar(0, 200, 255), m);
    const int drawn = cv::countNonZero(m);
    cv::inRange(in, cv::Scalar(0, 200, 255), cv::Scalar(0, 200, 255), m);
    EXPECT_EQ(drawn, cv::countNonZero(m));
    cv::inRange(out, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), m);
    EXPECT_GT(cv::countNonZero(m), 100);
}

TEST_F(AnalyzeTest, LabelStaysInsideThePicture) {
    REQUIRE_FILE(kAstronaut);
    // The astronaut cut so that her face touches the top edge and lies near
    // the right one: its label, wider than the room right of the box, goes
    // below the box and ends at the picture's right edge.
    const cv::Mat cut = cv::imread(kAstronaut)(cv::Rect(0, 84, 290, 428)).clone();
    ASSERT_TRUE(cv::imwrite(path("cut.png"), cut));
    const ToolRun r = tool({"--tasks", "fd", "--json", path("c.json"), "--annotate", path("c.png"), path("cut.png")});
    ASSERT_EQ(r.status, 0) << r.output;
    Json j(path("c.json"));
    float overlap, b[4];
    const float marked[4] = {kAstronautFace[0], kAstronautFace[1] - 84, kAstronautFace[2], kAstronautFace[3] - 84};
    json_object *face = best_face(j.frame(0), marked, &overlap);
    ASSERT_NE(face, nullptr);
    read_box(face, b);
    const cv::Mat out = cv::imread(path("c.png"));
    ASSERT_EQ(out.cols, 290);
    const cv::Vec3b green(0, 255, 0);
    const int row = (int)b[3] + 1;  // the label's top row, above its text
    int filled = 0;
    for (int x = out.cols - 150; x < out.cols; x++) filled += out.at<cv::Vec3b>(row, x) == green;
    EXPECT_GT(filled, 75);
    EXPECT_EQ(out.at<cv::Vec3b>(row, out.cols - 1), green);
}

TEST_F(AnalyzeTest, PngDecoderWarningsOnlyWithVerbose) {
    REQUIRE_FILE(kAstronaut);
    // The astronaut carries an sRGB profile that libpng warns about.
    ToolRun r = tool({"--tasks", "fd", kAstronaut});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("libpng"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("iCCP"), std::string::npos) << r.output;
    r = tool({"--tasks", "fd", "--verbose", kAstronaut});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("iCCP"), std::string::npos) << r.output;
    // A PNG cut short is an unreadable input.
    std::ifstream src(kAstronaut, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
    std::ofstream(path("cut.png"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    r = tool({"--tasks", "fd", path("cut.png")});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("cut.png"), std::string::npos) << r.output;
}

TEST_F(AnalyzeTest, NV12DumpsOfSeveralFrames) {
    REQUIRE_FILE(kAstronaut);
    ffmpeg("-i " + quote(kAstronaut) + " -pix_fmt nv12 -f rawvideo " + quote(path("one.nv12")));
    // Two frames in one dump.
    ASSERT_EQ(system(("cat " + quote(path("one.nv12")) + " " + quote(path("one.nv12")) + " > " +
                      quote(path("two.nv12")))
                         .c_str()),
              0);
    const ToolRun r = tool({"--tasks", "fd", "--nv12", "512x512", "--json", path("n.json"), path("two.nv12")});
    ASSERT_EQ(r.status, 0) << r.output;
    Json j(path("n.json"));
    ASSERT_EQ(json_object_array_length(j.frames()), 2u);
    for (size_t k = 0; k < 2; k++) {
        EXPECT_EQ(num(j.frame(k), "frame"), (double)k);
        float overlap;
        EXPECT_NE(best_face(j.frame(k), kAstronautFace, &overlap), nullptr);
        EXPECT_GE(overlap, 0.5f);
    }
    // A dump that is not a whole number of frames is refused.
    const ToolRun bad = tool({"--tasks", "fd", "--nv12", "510x512", path("one.nv12")});
    EXPECT_EQ(bad.status, 1) << bad.output;
    EXPECT_NE(bad.output.find("not a whole number"), std::string::npos) << bad.output;
}

TEST_F(AnalyzeTest, VideoFramesPassTheRingBuffer) {
    REQUIRE_FILE(kAstronaut);
    ffmpeg("-loop 1 -i " + quote(kAstronaut) + " -frames:v 6 -r 10 -c:v mpeg4 -q:v 2 " + quote(path("v.avi")));
    // Unpaced, the capture thread waits for the analysis: every frame is analysed.
    ToolRun r = tool({"--tasks", "fd", "--no-pace", "--json", path("v.json"), path("v.avi")});
    ASSERT_EQ(r.status, 0) << r.output;
    {
        Json j(path("v.json"));
        ASSERT_EQ(json_object_array_length(j.frames()), 6u);
        for (size_t k = 0; k < 6; k++) {
            EXPECT_EQ(num(j.frame(k), "frame"), (double)k);
            EXPECT_EQ(json_object_array_length(get(j.frame(k), "faces")), 1u);
        }
        EXPECT_EQ(num(j.summary(), "dropped"), 0);
        EXPECT_GT(num(j.summary(), "fps"), 0);
    }
    EXPECT_NE(r.output.find("frames per second"), std::string::npos) << r.output;
    // Paced at 10 frames per second, frames the analysis misses are counted.
    r = tool({"--tasks", "fd", "--json", path("p.json"), path("v.avi")});
    ASSERT_EQ(r.status, 0) << r.output;
    Json j(path("p.json"));
    EXPECT_GE(json_object_array_length(j.frames()), 1u);
    EXPECT_EQ(json_object_array_length(j.frames()) + (size_t)num(j.summary(), "dropped"), 6u);
}

TEST_F(AnalyzeTest, ErrorsAndExitStatus) {
    // Bad arguments: 2.
    EXPECT_EQ(tool({}, false).status, 2);
    EXPECT_EQ(tool({"--tasks", "nope", "x.png"}, false).status, 2);
    EXPECT_EQ(tool({"--nv12", "13x8", "x.nv12"}, false).status, 2);
    EXPECT_EQ(tool({"--compare", "a.png"}, false).status, 2);
    EXPECT_EQ(tool({"--threshold", "2", "x.png"}, false).status, 2);
    // Unreadable or wrong inputs: 1, with the file named.
    {
        std::ofstream(path("text.png")) << "not a picture";
    }
    ToolRun r = tool({"--tasks", "fd", path("text.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("text.png"), std::string::npos) << r.output;
    r = tool({"--tasks", "fd", path("missing.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("missing.png"), std::string::npos) << r.output;
    cv::imwrite(path("tiny.png"), cv::Mat(10, 10, CV_8UC3, cv::Scalar(9, 9, 9)));
    r = tool({"--tasks", "fd", path("tiny.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("too small"), std::string::npos) << r.output;
}

TEST_F(AnalyzeTest, FolderOfPictures) {
    REQUIRE_FILE(kAstronaut);
    mkdir(path("pics").c_str(), 0700);
    const cv::Mat a = cv::imread(kAstronaut);
    cv::imwrite(path("pics/b.jpg"), a);
    cv::imwrite(path("pics/a.png"), a);
    const ToolRun r = tool({"--tasks", "fd", "--json", path("f.json"), path("pics")});
    ASSERT_EQ(r.status, 0) << r.output;
    Json j(path("f.json"));
    ASSERT_EQ(json_object_array_length(j.frames()), 2u);
    EXPECT_NE(std::string(json_object_get_string(get(j.frame(0), "input"))).find("a.png"), std::string::npos);
    EXPECT_EQ(num(j.summary(), "faces"), 2);
}

TEST_F(AnalyzeTest, PersonAndFaceFromTheObjectDetector) {
#ifndef KORA_TASKS_OD_H
    GTEST_SKIP() << "object detection is not in this build of libkora";
#endif
    REQUIRE_FILE(kBasketball);
    REQUIRE_FILE(kAstronaut);
    const ToolRun r = tool({"--tasks", "od", "--json", path("o.json"), kBasketball, kAstronaut});
    ASSERT_EQ(r.status, 0) << r.output;
    Json j(path("o.json"));
    ASSERT_EQ(json_object_array_length(j.frames()), 2u);
    // The marked person is found as a pedestrian (class code 0), the
    // astronaut's face as a face (class code 2).
    const struct {
        size_t frame;
        int cls;
        const float *marked;
    } want[] = {{0, 0, kBasketballPerson}, {1, 2, kAstronautFace}};
    for (const auto &w : want) {
        json_object *objs = get(j.frame(w.frame), "objects");
        float best = 0;
        for (size_t k = 0; k < json_object_array_length(objs); k++) {
            json_object *o = json_object_array_get_idx(objs, k);
            float b[4];
            read_box(o, b);
            if ((int)num(o, "class") == w.cls) best = std::max(best, iou(b, w.marked));
        }
        EXPECT_GE(best, 0.5f) << "class " << w.cls << " in frame " << w.frame << "\n" << r.output;
    }
}

TEST_F(AnalyzeTest, NoPersonWhereThereIsNone) {
#ifndef KORA_TASKS_OD_H
    GTEST_SKIP() << "object detection is not in this build of libkora";
#endif
    std::vector<std::string> args = {"--tasks", "od", "--json", path("n.json")};
    for (const std::string &p : kNoPerson) {
        REQUIRE_FILE(p);
        args.push_back(p);
    }
    const ToolRun r = tool(args);
    ASSERT_EQ(r.status, 0) << r.output;
    Json j(path("n.json"));
    ASSERT_EQ(json_object_array_length(j.frames()), std::size(kNoPerson));
    for (size_t f = 0; f < std::size(kNoPerson); f++) {
        json_object *objs = get(j.frame(f), "objects");
        for (size_t k = 0; k < json_object_array_length(objs); k++)
            EXPECT_NE((int)num(json_object_array_get_idx(objs, k), "class"), 0) << kNoPerson[f] << "\n" << r.output;
    }
    EXPECT_EQ(num(j.summary(), "persons"), 0);
    // The fish is found only in pixels interpolated from its 259 x 194
    // picture: left out, and said so.
    EXPECT_GE(num(j.frame(3), "persons_left_out"), 1);
    EXPECT_NE(r.output.find("left out"), std::string::npos) << r.output;
}

// The similarity the tool prints for --compare, or -1.
double similarity(const std::string &out) {
    const size_t at = out.find("similarity ");
    return at == std::string::npos ? -1 : atof(out.c_str() + at + 11);
}

TEST_F(AnalyzeTest, SameFaceMatchesAndDifferentFacesDoNot) {
#ifndef KORA_TASKS_FR_H
    GTEST_SKIP() << "face recognition is not in this build of libkora";
#endif
    REQUIRE_FILE(kAstronaut);
    REQUIRE_FILE(kBasketball);
    // Two copies of the astronaut, scaled by 0.8 and 1.25 and shifted on
    // canvases of other sizes.
    const cv::Mat a = cv::imread(kAstronaut);
    cv::Mat small, large;
    cv::resize(a, small, cv::Size(), 0.8, 0.8, cv::INTER_AREA);
    cv::resize(a, large, cv::Size(), 1.25, 1.25, cv::INTER_LINEAR);
    cv::Mat c1(520, 640, CV_8UC3, cv::Scalar(90, 90, 90)), c2(600, 760, CV_8UC3, cv::Scalar(40, 40, 40));
    small.copyTo(c1(cv::Rect(70, 50, small.cols, small.rows)));
    large(cv::Rect(40, 0, 600, 600)).copyTo(c2(cv::Rect(150, 0, 600, 600)));
    ASSERT_TRUE(cv::imwrite(path("c1.png"), c1));
    ASSERT_TRUE(cv::imwrite(path("c2.jpg"), c2));
    ToolRun r = tool({"--compare", path("c1.png"), path("c2.jpg")});
    ASSERT_EQ(r.status, 0) << r.output;
    const double same = similarity(r.output);
    EXPECT_GE(same, 0.6) << r.output;
    EXPECT_NE(r.output.find("same person"), std::string::npos) << r.output;
    r = tool({"--compare", path("c1.png"), kBasketball});
    ASSERT_EQ(r.status, 0) << r.output;
    const double other = similarity(r.output);
    EXPECT_GE(other, 0) << r.output;
    EXPECT_LT(other, 0.6) << r.output;
    EXPECT_NE(r.output.find("different persons"), std::string::npos) << r.output;
}

TEST_F(AnalyzeTest, PersonFeaturesFollowThePerson) {
#if !defined(KORA_TASKS_PR_H) || !defined(KORA_TASKS_OD_H)
    GTEST_SKIP() << "person re-identification or object detection is not in this build of libkora";
#endif
    REQUIRE_FILE(kBasketball);
    // The basketball player, and a copy scaled by 0.9 and shifted on a
    // wider canvas of another grey.
    const cv::Mat b = cv::imread(kBasketball);
    cv::Mat small, canvas(520, 760, CV_8UC3, cv::Scalar(60, 60, 60));
    cv::resize(b, small, cv::Size(), 0.9, 0.9, cv::INTER_AREA);
    small.copyTo(canvas(cv::Rect(100, 60, small.cols, small.rows)));
    ASSERT_TRUE(cv::imwrite(path("moved.png"), canvas));
    const ToolRun r = tool({"--tasks", "pr", "--features", "--json", path("p.json"), kBasketball, path("moved.png")});
    ASSERT_EQ(r.status, 0) << r.output;
    Json j(path("p.json"));
    // The feature of the person box that best overlaps the marked one
    // (moved with the copy).
    const float moved[4] = {100 + 0.9f * kBasketballPerson[0], 60 + 0.9f * kBasketballPerson[1],
                            100 + 0.9f * kBasketballPerson[2], 60 + 0.9f * kBasketballPerson[3]};
    const float *marked[2] = {kBasketballPerson, moved};
    std::vector<float> feat[2];
    for (size_t f = 0; f < 2; f++) {
        json_object *objs = get(j.frame(f), "objects");
        float best = 0;
        for (size_t k = 0; k < json_object_array_length(objs); k++) {
            json_object *o = json_object_array_get_idx(objs, k), *v = get(o, "feature");
            float b4[4];
            read_box(o, b4);
            if (!v || iou(b4, marked[f]) <= best) continue;
            best = iou(b4, marked[f]);
            feat[f].clear();
            for (size_t i = 0; i < json_object_array_length(v); i++)
                feat[f].push_back((float)json_object_get_double(json_object_array_get_idx(v, i)));
        }
        // The detector's box of the player (its placement is tested above).
        ASSERT_GE(best, 0.3f) << "frame " << f << "\n" << r.output;
        ASSERT_EQ(feat[f].size(), 512u);
    }
    // Unit length (the task normalises), and the two copies alike.
    float self = 0, cross = 0;
    for (size_t i = 0; i < 512; i++) {
        self += feat[0][i] * feat[0][i];
        cross += feat[0][i] * feat[1][i];
    }
    EXPECT_NEAR(self, 1.0f, 1e-3f);
    EXPECT_GE(cross, 0.85f);
    RecordProperty("person_similarity", std::to_string(cross));
}

TEST_F(AnalyzeTest, ModelPackInstallsEveryReferenceNetwork) {
    const std::string cmd = quote(KORA_MODEL_PACK) + " " + quote(path("pack")) + " >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    for (const char *m : {"mot", "obj_detection_fd", "face_landmark", "face_recognition",
                          "pedestrain_reid_attr", "fcls", "fas"}) {
        const std::string file = path("pack") + "/etc/plugins/" + m + ".bin";
        EXPECT_TRUE(exists(file)) << file;
        EXPECT_TRUE(exists(file + ".dsc")) << file;
    }
    // No root given and none set: refused, nothing written.
    const std::string bare = "env -u KORA_MODEL_ROOT " + quote(KORA_MODEL_PACK) + " >/dev/null 2>&1";
    const int st = system(bare.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);
}

}  // namespace
