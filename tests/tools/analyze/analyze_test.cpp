// kora_analyze end to end on photographs that ship in Debian packages
// (scikit-image's data, OpenCV's samples), against boxes and points marked
// by hand.  Cases that depend on what the kernels find run each kernel set
// they hold for (--kernels); the others run the tool's default set (the
// neural one where scripts/install-models.sh has installed the models).
// Without the models the neural parts skip and say so.
//
// How the marks were made: each photograph was cropped around the face or
// person, scaled up with nearest-neighbour sampling (4x and 8x for faces)
// and overlaid with a grid of 5 or 10 source pixels; the eye centres
// (pupils), the nose tip (its highlight), the outer mouth corners and the
// box edges were read off the grid.  Face boxes run from cheek to cheek and
// from the brows to the chin; the person box from the head's top to the
// shoes and from the shoulder to the hands (the ball is not part of it).
// The astronaut's person box (she is seen from the waist up, cut by the
// picture's bottom edge) runs from the top of her hair to that edge and
// from her left sleeve to her right one, the helmet beside her left out;
// read off the whole picture shown at 2x under a grid of 20 pixels.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "refkernels.h"
#include "support/temp_dir.h"

namespace {

const std::string kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
const std::string kOpencvSamples = "/usr/share/doc/opencv-doc/examples/data/";
const std::string kAstronaut = kSkimage + "astronaut.png";           // python3-skimage
const std::string kBasketball = kOpencvSamples + "basketball1.png";  // opencv-doc
// Photographs without a person, each of which the people detector once
// took for one: the astronaut (seated, her upper body only; the helmet and
// the space shuttle), a rocket, a blob chart, and a small cartoon fish
// found only once scaled up.
const std::string kNoPerson[] = {kAstronaut, kSkimage + "rocket.jpg",
                                 kOpencvSamples + "detect_blob.png",
                                 kOpencvSamples + "HappyFish.jpg"};

// Marked by hand (see the top of the file), in pixels of the photograph.
constexpr float kAstronautFace[4] = {181, 87, 269, 178};
constexpr float kAstronautPoints[5][2] = {
    {204, 101}, {245, 103}, {223, 127}, {204, 141}, {245, 141}};
constexpr float kBasketballPerson[4] = {36, 80, 160, 478};
constexpr float kAstronautPerson[4] = {22, 15, 362, 511};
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

// Why the neural kernels cannot run here (their model files are not in the
// model folder), or empty.
std::string neural_missing() {
    char folder[4096];
    const char *missing = nullptr;
    if (refk_model_folder(nullptr, folder, sizeof folder) != REFK_OK)
        return "no model folder (HOME is not set)";
    if (refk_models_present(folder, &missing) != REFK_OK)
        return std::string("neural models missing (") + folder + "/" + missing +
               "; scripts/install-models.sh)";
    return "";
}

// The kernel sets a case runs: the classical one, and the neural one where
// its models are installed.
std::vector<std::string> kernel_sets() {
    std::vector<std::string> sets = {"classical"};
    if (neural_missing().empty()) sets.push_back("neural");
    return sets;
}
#define SKIP_IF_NO_NEURAL_MODELS() \
    if (!neural_missing().empty()) GTEST_SKIP() << neural_missing() << ": the neural set not run"

class AnalyzeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    std::string path(const std::string &name) const { return dir_.file(name); }

    // Runs the tool (with the test's model root) and returns its status and
    // its standard output and error together; a run that hangs is stopped
    // after two minutes (status 124).  `env`: settings put before it.
    ToolRun tool(const std::vector<std::string> &args, bool models = true,
                 const std::string &env = "") const {
        std::string cmd = "timeout 120 env " + env + " " + quote(KORA_ANALYZE);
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
    // The first `num`/`den` of a file's bytes, as a file cut short.
    void cut(const std::string &from, const std::string &to, size_t num, size_t den) const {
        std::ifstream src(from, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(src)),
                                std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 0u) << from;
        std::ofstream(to, std::ios::binary) << bytes.substr(0, bytes.size() * num / den);
    }
    // Runs the tool with a terminal as its standard output and error and
    // returns what the terminal showed.
    ToolRun tool_on_terminal(const std::vector<std::string> &args) const {
        std::vector<std::string> all = {KORA_ANALYZE, "--models", path("models")};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ToolRun r{-1, ""};
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0) return r;
        if (pid == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        char buf[4096];
        for (int waited = 0; waited < 120000;) {
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 1000) == 0) {
                waited += 1000;
                continue;
            }
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the tool has exited
            r.output.append(buf, (size_t)n);
        }
        close(master);
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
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
    for (int k = 0; k < 4; k++)
        b[k] = (float)json_object_get_double(json_object_array_get_idx(a, k));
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
    for (const std::string &set : kernel_sets()) {
        SCOPED_TRACE(set + " kernels");
        const std::string json = path(set + ".json");
        const ToolRun r = tool({"--kernels", set, "--tasks", "fd,flm", "--json", json, kAstronaut});
        ASSERT_EQ(r.status, 0) << r.output;
        Json j(json);
        ASSERT_NE(j.root, nullptr);
        EXPECT_STREQ(json_object_get_string(get(j.root, "kernels")), set.c_str());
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
            EXPECT_LE(hypot(x - kAstronautPoints[k][0], y - kAstronautPoints[k][1]),
                      kPointTolerance)
                << "landmark " << k << " at " << x << ", " << y;
            marked[k] = {(uint16_t)kAstronautPoints[k][0], (uint16_t)kAstronautPoints[k][1]};
        }
        // Yaw and roll of the frontal face are near 0.  The five-point pose
        // model reads this smiling face as pitched by about 16 degrees (the
        // nose tip lies much nearer the raised mouth corners than the eyes);
        // the marked points give the same pitch, so the pipeline's pitch is
        // held to theirs.  (Yaw is not compared so: a nose tip 3 pixels to
        // the side turns this face's yaw by 6 degrees.)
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
    SKIP_IF_NO_NEURAL_MODELS();
}

TEST_F(AnalyzeTest, AnnotatedPictureHasTheInputSizeAndTheBoxes) {
    REQUIRE_FILE(kAstronaut);
    const ToolRun r =
        tool({"--tasks", "fd", "--json", path("a.json"), "--annotate", path("a.png"), kAstronaut});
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
    const ToolRun r = tool(
        {"--tasks", "od,fd", "--json", path("a.json"), "--annotate", path("a.png"), kAstronaut});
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
    const ToolRun r = tool(
        {"--tasks", "fd", "--json", path("c.json"), "--annotate", path("c.png"), path("cut.png")});
    ASSERT_EQ(r.status, 0) << r.output;
    Json j(path("c.json"));
    float overlap, b[4];
    const float marked[4] = {kAstronautFace[0], kAstronautFace[1] - 84, kAstronautFace[2],
                             kAstronautFace[3] - 84};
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
    const ToolRun r =
        tool({"--tasks", "fd", "--nv12", "512x512", "--json", path("n.json"), path("two.nv12")});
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
    ffmpeg("-loop 1 -i " + quote(kAstronaut) + " -frames:v 6 -r 10 -c:v mpeg4 -q:v 2 " +
           quote(path("v.avi")));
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
    // Unreadable or wrong inputs: 1, with the file named and the reason;
    // nothing analysed, so no summary line and no notes.
    { std::ofstream(path("text.png")) << "not a picture"; }
    cv::imwrite(path("tiny.png"), cv::Mat(10, 10, CV_8UC3, cv::Scalar(9, 9, 9)));
    const struct {
        const char *file, *says;
    } cases[] = {
        {"text.png", "text.png: "},
        {"missing.png", "missing.png: No such file or directory"},
        {"tiny.png", "too small"},
    };
    for (const auto &c : cases) {
        const ToolRun r = tool({"--tasks", "fd", path(c.file)});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("frames:"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("note:"), std::string::npos) << r.output;
    }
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
    EXPECT_NE(std::string(json_object_get_string(get(j.frame(0), "input"))).find("a.png"),
              std::string::npos);
    EXPECT_EQ(num(j.summary(), "faces"), 2);
}

TEST_F(AnalyzeTest, PersonAndFaceFromTheObjectDetector) {
#ifndef KORA_TASKS_OD_H
    GTEST_SKIP() << "object detection is not in this build of libkora";
#endif
    REQUIRE_FILE(kBasketball);
    REQUIRE_FILE(kAstronaut);
    for (const std::string &set : kernel_sets()) {
        const std::string json = path(set + ".json");
        const ToolRun r =
            tool({"--kernels", set, "--tasks", "od", "--json", json, kBasketball, kAstronaut});
        ASSERT_EQ(r.status, 0) << r.output;
        Json j(json);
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
            EXPECT_GE(best, 0.5f) << set << ": class " << w.cls << " in frame " << w.frame << "\n"
                                  << r.output;
        }
    }
    SKIP_IF_NO_NEURAL_MODELS();
}

TEST_F(AnalyzeTest, NoPersonWhereThereIsNoneClassical) {
#ifndef KORA_TASKS_OD_H
    GTEST_SKIP() << "object detection is not in this build of libkora";
#endif
    std::vector<std::string> args = {"--kernels", "classical", "--tasks",
                                     "od",        "--json",    path("n.json")};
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
            EXPECT_NE((int)num(json_object_array_get_idx(objs, k), "class"), 0)
                << kNoPerson[f] << "\n"
                << r.output;
    }
    EXPECT_EQ(num(j.summary(), "persons"), 0);
    // The fish is found only in pixels interpolated from its 259 x 194
    // picture: left out, and said so.
    EXPECT_GE(num(j.frame(3), "persons_left_out"), 1);
    EXPECT_NE(r.output.find("left out"), std::string::npos) << r.output;
}

// The neural set finds the astronaut, seen from the waist up, as a person,
// also in a 3024-pixel copy (where the classical detector once took her
// helmet for one), and no person on the pictures with nobody (the rocket,
// the blob chart and the cartoon fish that fooled the classical detector, a
// cat, a cup).
TEST_F(AnalyzeTest, UpperBodyPersonAndNoPersonWhereThereIsNoneNeural) {
#ifndef KORA_TASKS_OD_H
    GTEST_SKIP() << "object detection is not in this build of libkora";
#endif
    SKIP_IF_NO_NEURAL_MODELS();
    const std::vector<std::string> nobody = {
        kSkimage + "rocket.jpg", kOpencvSamples + "detect_blob.png",
        kOpencvSamples + "HappyFish.jpg", kSkimage + "chelsea.png", kSkimage + "coffee.png"};
    REQUIRE_FILE(kAstronaut);
    cv::Mat big;
    cv::resize(cv::imread(kAstronaut), big, cv::Size(3024, 3024), 0, 0, cv::INTER_CUBIC);
    ASSERT_TRUE(cv::imwrite(path("big.jpg"), big));
    std::vector<std::string> args = {"--kernels", "neural",       "--tasks",  "od",
                                     "--json",    path("n.json"), kAstronaut, path("big.jpg")};
    for (const std::string &p : nobody) {
        REQUIRE_FILE(p);
        args.push_back(p);
    }
    const ToolRun r = tool(args);
    ASSERT_EQ(r.status, 0) << r.output;
    Json j(path("n.json"));
    ASSERT_EQ(json_object_array_length(j.frames()), nobody.size() + 2);
    for (size_t f = 0; f < nobody.size() + 2; f++) {
        json_object *objs = get(j.frame(f), "objects");
        const float s = f == 1 ? 3024.0f / 512 : 1;  // the copy's marks scale with it
        const float marked[4] = {kAstronautPerson[0] * s, kAstronautPerson[1] * s,
                                 kAstronautPerson[2] * s, kAstronautPerson[3] * s};
        int persons = 0;
        float best = 0;
        for (size_t k = 0; k < json_object_array_length(objs); k++) {
            json_object *o = json_object_array_get_idx(objs, k);
            if ((int)num(o, "class") != 0) continue;
            float b[4];
            read_box(o, b);
            persons++;
            best = std::max(best, iou(b, marked));
        }
        if (f < 2) {
            EXPECT_EQ(persons, 1) << "frame " << f << "\n" << r.output;
            EXPECT_GE(best, 0.5f) << "frame " << f << "\n" << r.output;
        } else {
            EXPECT_EQ(persons, 0) << nobody[f - 2] << "\n" << r.output;
        }
    }
    // No classical rule leaves persons out here.
    EXPECT_EQ(num(j.summary(), "persons_left_out"), 0);
    EXPECT_EQ(r.output.find("left out"), std::string::npos) << r.output;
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
    cv::Mat c1(520, 640, CV_8UC3, cv::Scalar(90, 90, 90)),
        c2(600, 760, CV_8UC3, cv::Scalar(40, 40, 40));
    small.copyTo(c1(cv::Rect(70, 50, small.cols, small.rows)));
    large(cv::Rect(40, 0, 600, 600)).copyTo(c2(cv::Rect(150, 0, 600, 600)));
    ASSERT_TRUE(cv::imwrite(path("c1.png"), c1));
    ASSERT_TRUE(cv::imwrite(path("c2.jpg"), c2));
    // Each set's own match threshold, as the tool prints and writes it.
    const std::pair<std::string, double> sets[] = {{"classical", REFK_FACE_MATCH},
                                                   {"neural", REFK_NEURAL_FACE_MATCH}};
    for (const auto &set : sets) {
        if (set.first == "neural" && !neural_missing().empty()) continue;
        SCOPED_TRACE(set.first + " kernels");
        char at[64];
        snprintf(at, sizeof at, "(same person at %.2f or more)", set.second);
        ToolRun r = tool({"--kernels", set.first, "--compare", "--json", path("c.json"),
                          path("c1.png"), path("c2.jpg")});
        ASSERT_EQ(r.status, 0) << r.output;
        const double same = similarity(r.output);
        EXPECT_GE(same, set.second) << r.output;
        EXPECT_NE(r.output.find(std::string("same person ") + at), std::string::npos) << r.output;
        {
            // The JSON holds both pictures' frames and the comparison as printed.
            Json j(path("c.json"));
            ASSERT_NE(j.root, nullptr) << r.output;
            EXPECT_EQ(json_object_array_length(j.frames()), 2u);
            json_object *c = get(j.root, "compare");
            ASSERT_NE(c, nullptr);
            EXPECT_NEAR(num(c, "similarity"), same, 0.0005);
            EXPECT_NEAR(num(c, "match_at"), set.second, 1e-6);
            EXPECT_TRUE(json_object_get_boolean(get(c, "same_person")));
        }
        r = tool({"--kernels", set.first, "--compare", path("c1.png"), kBasketball});
        ASSERT_EQ(r.status, 0) << r.output;
        const double other = similarity(r.output);
        EXPECT_GE(other, 0) << r.output;
        EXPECT_LT(other, set.second) << r.output;
        EXPECT_NE(r.output.find(std::string("different persons ") + at), std::string::npos)
            << r.output;
    }
    SKIP_IF_NO_NEURAL_MODELS();
}

TEST_F(AnalyzeTest, PersonFeaturesFollowThePerson) {
#if !defined(KORA_TASKS_PR_H) || !defined(KORA_TASKS_OD_H)
    GTEST_SKIP() << "person re-identification or object detection is not in this build of libkora";
#endif
    REQUIRE_FILE(kBasketball);
    // The basketball player, and a copy scaled by 0.9 and shifted on a
    // wider canvas of another grey.  The person features are the same
    // stand-in in both kernel sets; the classical detector finds the
    // player in both pictures, the neural one scores the smaller copy 0.33,
    // below its threshold, so this case runs the classical set.
    const cv::Mat b = cv::imread(kBasketball);
    cv::Mat small, canvas(520, 760, CV_8UC3, cv::Scalar(60, 60, 60));
    cv::resize(b, small, cv::Size(), 0.9, 0.9, cv::INTER_AREA);
    small.copyTo(canvas(cv::Rect(100, 60, small.cols, small.rows)));
    ASSERT_TRUE(cv::imwrite(path("moved.png"), canvas));
    const ToolRun r = tool({"--kernels", "classical", "--tasks", "pr", "--features", "--json",
                            path("p.json"), kBasketball, path("moved.png")});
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
    // Whichever set the model folder allows, said on its output line; with
    // no models there (a folder that does not exist), the classical set and
    // why; --kernels neural then refused.
    const std::string none = "KORA_MODEL_CACHE=" + quote(path("no-models"));
    const struct {
        std::string env, args;
        int status;
        int set;  // REFK_SET_*, or -1: nothing installed
        const char *says;
    } cases[] = {
        {none, "", 0, REFK_SET_CLASSICAL, "classical reference pack installed below"},
        {none, "--kernels neural", 1, -1, "the neural set needs its model files"},
        {"", "--kernels classical", 0, REFK_SET_CLASSICAL, "classical reference pack installed"},
        {"", "", 0, REFK_SET_NEURAL, "neural reference pack installed below"},
        {"", "--kernels neural", 0, REFK_SET_NEURAL, "neural reference pack installed below"},
    };
    int n = 0;
    for (const auto &c : cases) {
        if (c.env.empty() && !neural_missing().empty()) continue;
        const std::string root = path("pack" + std::to_string(n++));
        const std::string cmd = "env " + c.env + " " + quote(KORA_MODEL_PACK) + " " + c.args + " " +
                                quote(root) + " 2>&1";
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        const int st = pclose(p);
        SCOPED_TRACE(cmd + "\n" + out);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.status);
        EXPECT_NE(out.find(c.says), std::string::npos);
        if (c.set < 0) {
            EXPECT_FALSE(exists(root + kora::net::model_path(REFK_NET_DETECTOR)));
            continue;
        }
        EXPECT_EQ(refk_pack_set(root.c_str()), c.set);
        for (unsigned id : {REFK_NET_DETECTOR, REFK_NET_FACE_LM, REFK_NET_LANDMARK,
                            REFK_NET_FACE_REC, REFK_NET_REID, REFK_NET_FCLS, REFK_NET_FAS}) {
            const std::string file = root + kora::net::model_path(id);
            EXPECT_TRUE(exists(file)) << file;
            EXPECT_TRUE(exists(file + ".dsc")) << file;
        }
        EXPECT_EQ(refk_models_present((root + REFK_PACK_MODEL_DIR).c_str(), nullptr) == REFK_OK,
                  c.set == REFK_SET_NEURAL);
    }
    // No root given and none set: refused, nothing written.
    const std::string bare =
        "env -u KORA_MODEL_ROOT " + quote(KORA_MODEL_PACK) + " >/dev/null 2>&1";
    const int st = system(bare.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);
    SKIP_IF_NO_NEURAL_MODELS();
}

// Which kernel set runs: the neural one when its models are there, else the
// classical one with one line that says why; --kernels and --models choose.
TEST_F(AnalyzeTest, KernelSetChosenAndSaid) {
    REQUIRE_FILE(kAstronaut);
    const std::string none = "KORA_MODEL_CACHE=" + quote(path("no-models"));
    auto kernels_of = [&](const std::string &json) {
        Json j(json);
        json_object *k = j.root ? get(j.root, "kernels") : nullptr;
        return std::string(k ? json_object_get_string(k) : "");
    };
    auto lines_with = [](const std::string &out, const std::string &what) {
        int n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
        return n;
    };
    // No model folder: the classical set, said once, also in the JSON.
    ToolRun r = tool({"--tasks", "fd", "--json", path("a.json"), kAstronaut}, true, none);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(kernels_of(path("a.json")), "classical");
    EXPECT_EQ(lines_with(r.output,
                         "kora_analyze: the classical kernels run: no neural models "
                         "(there is no folder " +
                             path("no-models") + "; scripts/install-models.sh installs them)\n"),
              1)
        << r.output;
    EXPECT_EQ(lines_with(r.output, "no neural models"), 1) << r.output;
    // Asked for, the neural set without its models is refused, naming the
    // folder; a set that does not exist is a bad argument.
    r = tool({"--kernels", "neural", "--tasks", "fd", kAstronaut}, true, none);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("the neural kernels need the models: there is no folder " +
                            path("no-models")),
              std::string::npos)
        << r.output;
    r = tool({"--kernels", "fast", "--tasks", "fd", kAstronaut});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("--kernels takes neural or classical"), std::string::npos) << r.output;
    // Asked for, the classical set says nothing more.
    r = tool({"--kernels", "classical", "--tasks", "fd", kAstronaut}, true, none);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("no neural models"), std::string::npos) << r.output;

    SKIP_IF_NO_NEURAL_MODELS();
    char folder[4096];
    ASSERT_EQ(refk_model_folder(nullptr, folder, sizeof folder), REFK_OK);
    // With the models: the neural set, without a notice.
    r = tool({"--tasks", "fd", "--json", path("n.json"), kAstronaut});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(kernels_of(path("n.json")), "neural");
    EXPECT_EQ(r.output.find("no neural models"), std::string::npos) << r.output;
    EXPECT_EQ(refk_pack_set(path("models").c_str()), REFK_SET_NEURAL);
    // --models naming a folder of the model files (the one the install
    // script fills, here through a link): the neural set reads them, and
    // the folder is left as it was (the pack goes to a temporary root).
    ASSERT_EQ(symlink(folder, path("cache").c_str()), 0);
    r = tool({"--models", path("cache"), "--tasks", "fd", "--json", path("f.json"), kAstronaut},
             false, none);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(kernels_of(path("f.json")), "neural");
    EXPECT_FALSE(exists(std::string(folder) + "/etc"));
    // A model root holding the classical pack, asked for the neural set:
    // the root is given the neural pack, with its own copies of the model
    // files, and runs on those when the model folder is gone.
    r = tool({"--kernels", "classical", "--tasks", "fd", kAstronaut});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(refk_pack_set(path("models").c_str()), REFK_SET_CLASSICAL);
    r = tool({"--tasks", "fd", "--json", path("r.json"), kAstronaut});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(refk_pack_set(path("models").c_str()), REFK_SET_NEURAL);
    r = tool({"--tasks", "fd", "--json", path("o.json"), kAstronaut}, true, none);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(kernels_of(path("o.json")), "neural");
    EXPECT_EQ(r.output.find("no neural models"), std::string::npos) << r.output;
    Json j(path("o.json"));
    EXPECT_EQ(json_object_array_length(get(j.frame(0), "faces")), 1u);
}

// Two H.264 streams back to back: 32 x 32 frames, then 640 x 480.  The
// larger frames are analysed, never a hang; paced, the frames not analysed
// are the ones counted as dropped.
TEST_F(AnalyzeTest, VideoWhoseFrameSizeGrows) {
    for (const char *size : {"32x32", "640x480"})
        ffmpeg(std::string("-f lavfi -i testsrc=size=") + size +
               ":rate=10 -frames:v 5 -c:v libx264 " + quote(path(std::string(size) + ".h264")));
    ASSERT_EQ(system(("cat " + quote(path("32x32.h264")) + " " + quote(path("640x480.h264")) +
                      " > " + quote(path("grow.h264")))
                         .c_str()),
              0);
    ToolRun r = tool({"--tasks", "fd", "--no-pace", "--json", path("u.json"), path("grow.h264")});
    ASSERT_EQ(r.status, 0) << r.output;
    {
        Json j(path("u.json"));
        ASSERT_EQ(json_object_array_length(j.frames()), 10u) << r.output;
        for (size_t k = 0; k < 10; k++)
            EXPECT_EQ(num(j.frame(k), "width"), k < 5 ? 32 : 640) << "frame " << k;
        EXPECT_EQ(num(j.summary(), "dropped"), 0);
    }
    r = tool({"--tasks", "fd", "--json", path("p.json"), path("grow.h264")});
    ASSERT_EQ(r.status, 0) << r.output;
    Json j(path("p.json"));
    const size_t n = json_object_array_length(j.frames());
    EXPECT_EQ(n + (size_t)num(j.summary(), "dropped"), 10u);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(num(j.frame(n - 1), "width"), 640) << r.output;  // the last frame is always analysed
}

TEST_F(AnalyzeTest, TextIsNotAPictureOrVideo) {
    {
        // FFmpeg's probe takes a .txt file for text art ("tty"), a "video"
        // of rendered characters.
        std::ofstream out(path("notes.txt"));
        for (int k = 0; k < 64; k++)
            out << "line " << k << " of a plain text file, nothing to analyse here\n";
    }
    // Alone it leaves nothing analysed: the reason is all the tool says,
    // and no JSON is written.
    ToolRun r = tool({"--tasks", "fd", "--json", path("t.json"), path("notes.txt")});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("notes.txt: not a picture or video"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("0 frames"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("note:"), std::string::npos) << r.output;
    EXPECT_FALSE(exists(path("t.json")));
    // Beside a picture the picture is analysed and summed up, and the
    // unreadable input still gives exit status 1.
    ASSERT_TRUE(cv::imwrite(path("grey.png"), cv::Mat(64, 64, CV_8UC3, cv::Scalar(90, 90, 90))));
    r = tool({"--tasks", "fd", "--json", path("t.json"), path("notes.txt"), path("grey.png")});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("notes.txt: not a picture or video"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n1 frame: face detector 0 faces; "), std::string::npos) << r.output;
    Json j(path("t.json"));
    EXPECT_EQ(json_object_array_length(j.frames()), 1u);
    EXPECT_EQ(num(j.summary(), "frames"), 1);
}

// Videos the tool cannot analyse end with exit status 1 and the reason.
TEST_F(AnalyzeTest, UnusableVideosSayWhy) {
    ffmpeg("-f lavfi -i testsrc=size=8000x24:rate=10 -frames:v 3 -c:v mpeg4 " +
           quote(path("wide.avi")));
    ffmpeg("-f lavfi -i testsrc=size=640x480:rate=10 -frames:v 5 -c:v libx264 " +
           quote(path("full.ts")));
    cut(path("full.ts"), path("cut.ts"), 1, 10);
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=10 -frames:v 30 -c:v libx264 " +
           quote(path("full.mp4")));
    cut(path("full.mp4"), path("cut.mp4"), 1, 2);  // the index (moov) comes last: cut away
    ffmpeg(
        "-f lavfi -i testsrc=size=320x240:rate=10 -frames:v 30 -c:v libx264 -movflags +faststart " +
        quote(path("fast.mp4")));
    cut(path("fast.mp4"), path("cutfast.mp4"), 1, 2);  // the index first: frames cut away
    const struct {
        const char *file, *reason;
    } cases[] = {
        {"wide.avi", "frames of 8000x24 pixels are outside the tool's limits"},
        {"cut.ts", "no frame of it could be decoded"},
        {"cut.mp4", "a damaged or cut-short"},
        {"cutfast.mp4", "the file is cut short or damaged (its index lists 30 frames"},
    };
    for (const auto &c : cases) {
        const ToolRun r = tool({"--tasks", "fd", "--no-pace", path(c.file)});
        EXPECT_EQ(r.status, 1) << c.file << "\n" << r.output;
        EXPECT_NE(r.output.find(std::string(c.file) + ": " + c.reason), std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("JPEG or PNG"), std::string::npos) << r.output;
    }
}

// An output that cannot be written is refused before any work, exit 1.
TEST_F(AnalyzeTest, OutputsThatCannotBeWritten) {
    const std::string pic = path("pic.png");
    ASSERT_TRUE(cv::imwrite(pic, cv::Mat(64, 64, CV_8UC3, cv::Scalar(90, 90, 90))));
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--annotate", path("missing/a.png")}, "there is no folder"},
        {{"--annotate", path("a.txt")}, "give it a .png, .jpg, .mp4 or .mkv name"},
        {{"--annotate", path("a")}, "give it a .png, .jpg, .mp4 or .mkv name"},
        {{"--json", path("missing/a.json")}, "there is no folder"},
        {{"--json", path("")}, "it is a folder"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--tasks", "fd"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(pic);
        const ToolRun r = tool(args);
        EXPECT_EQ(r.status, 1) << c.args[1] << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("0 frames"), std::string::npos) << "analysed all the same\n"
                                                                << r.output;
    }
}

// A video or a dump of several frames gives one annotated picture per
// analysed frame, numbered as the JSON's frames; FILE.mp4 (or .mkv) one
// annotated video.
TEST_F(AnalyzeTest, AnnotationsOfEveryFrame) {
    REQUIRE_FILE(kAstronaut);
    ffmpeg("-loop 1 -i " + quote(kAstronaut) + " -frames:v 3 -r 10 -c:v mpeg4 -q:v 2 " +
           quote(path("v.avi")));
    ToolRun r = tool({"--tasks", "fd", "--no-pace", "--annotate", path("v.png"), path("v.avi")});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char *f : {"v-0000.png", "v-0001.png", "v-0002.png"}) {
        const cv::Mat m = cv::imread(path(f));
        EXPECT_EQ(m.cols, 512) << f;
        EXPECT_EQ(m.rows, 512) << f;
    }
    EXPECT_FALSE(exists(path("v.png")));
    EXPECT_FALSE(exists(path("v-0003.png")));

    ffmpeg("-i " + quote(kAstronaut) + " -pix_fmt nv12 -f rawvideo " + quote(path("one.nv12")));
    ASSERT_EQ(system(("cat " + quote(path("one.nv12")) + " " + quote(path("one.nv12")) + " > " +
                      quote(path("two.nv12")))
                         .c_str()),
              0);
    r = tool({"--tasks", "fd", "--nv12", "512x512", "--annotate", path("d.png"), path("two.nv12")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(exists(path("d-0000.png")));
    EXPECT_TRUE(exists(path("d-0001.png")));

    for (const char *name : {"a.mp4", "a.mkv"}) {
        r = tool({"--tasks", "fd", "--no-pace", "--json", path("a.json"), "--annotate", path(name),
                  path("v.avi")});
        ASSERT_EQ(r.status, 0) << r.output;
        // Three H.264 frames of the picture's size.
        FILE *p = popen(("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                         quote(path(name)))
                            .c_str(),
                        "r");
        ASSERT_NE(p, nullptr);
        char line[256] = {};
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        EXPECT_STREQ(line, "h264,512,512,3\n") << name;
    }
    // The face box is drawn into the video: its top edge is green.
    ffmpeg("-i " + quote(path("a.mkv")) + " -frames:v 1 " + quote(path("first.png")));
    const cv::Mat in = cv::imread(kAstronaut), out = cv::imread(path("first.png"));
    ASSERT_FALSE(out.empty());
    Json j(path("a.json"));
    float overlap, b[4];
    json_object *face = best_face(j.frame(0), kAstronautFace, &overlap);
    ASSERT_NE(face, nullptr);
    read_box(face, b);
    auto green_along_top = [&](const cv::Mat &m) {
        int best = 0;
        for (int y = (int)b[1] - 1; y <= (int)b[1] + 1; y++) {
            int n = 0;
            for (int x = (int)b[0] + 3; x < (int)b[2] - 3; x++) {
                const cv::Vec3b v = m.at<cv::Vec3b>(y, x);
                n += v[1] - std::max(v[0], v[2]) > 60;  // green well above blue and red
            }
            best = std::max(best, n);
        }
        return best;
    };
    EXPECT_GT(green_along_top(out), (int)(b[2] - b[0]) / 2);
    EXPECT_EQ(green_along_top(in), 0);
}

// A long video shows its progress on a terminal; several inputs give one
// result line each on standard output.
TEST_F(AnalyzeTest, ProgressOnATerminalAndOneLinePerInput) {
    REQUIRE_FILE(kAstronaut);
    ffmpeg("-loop 1 -i " + quote(kAstronaut) + " -frames:v 4 -r 10 -c:v mpeg4 -q:v 2 " +
           quote(path("v.avi")));
    ToolRun r = tool_on_terminal({"--tasks", "fd", "--no-pace", path("v.avi")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("\r" + path("v.avi") + ": 1 frames analysed, "), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(" fps, 0 dropped"), std::string::npos) << r.output;
    // Without a terminal no progress line.
    r = tool({"--tasks", "fd", "--no-pace", path("v.avi")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("frames analysed"), std::string::npos) << r.output;

    mkdir(path("pics").c_str(), 0700);
    const cv::Mat a = cv::imread(kAstronaut);
    cv::imwrite(path("pics/a.png"), a);
    cv::imwrite(path("pics/b.jpg"), cv::Mat(a, cv::Rect(256, 256, 256, 256)));  // no face
    r = tool({"--tasks", "fd", path("pics")});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(path("pics/a.png") + ": 1 frame: face detector 1 face;"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(path("pics/b.jpg") + ": 1 frame: face detector 0 faces;"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("\n2 frames: face detector 1 face;"), std::string::npos) << r.output;
}

// The smaller faults: in the tool's own words, with the libraries' log
// lines only under --verbose, and strict arguments.
TEST_F(AnalyzeTest, OwnWordsAndStrictArguments) {
    REQUIRE_FILE(kAstronaut);
    ASSERT_TRUE(cv::imwrite(path("a.jpg"), cv::imread(kAstronaut)));
    cut(path("a.jpg"), path("cut.jpg"), 1, 2);
    ToolRun r = tool({"--tasks", "fd", path("cut.jpg")});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("cut.jpg: the JPEG picture is incomplete"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Premature end"), std::string::npos) << r.output;

    r = tool({"--compare", path("missing.jpg"), path("a.jpg")});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("missing.jpg: No such file or directory"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("imread"), std::string::npos) << r.output;

    // FFmpeg's lines ("[mpegts @ 0x...] ...") only with --verbose.
    ffmpeg("-f lavfi -i testsrc=size=640x480:rate=10 -frames:v 5 -c:v libx264 " +
           quote(path("full.ts")));
    cut(path("full.ts"), path("cut.ts"), 1, 10);
    r = tool({"--tasks", "fd", path("cut.ts")});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output.find(" @ 0x"), std::string::npos) << r.output;
    r = tool({"--tasks", "fd", "--verbose", path("cut.ts")});
    EXPECT_NE(r.output.find("kora_analyze: ffmpeg: ["), std::string::npos) << r.output;

    const struct {
        std::vector<std::string> args;
        const char *message;
    } usage[] = {
        {{"--nv12", "640x480x", "x.nv12"}, "--nv12 wants"},
        {{"--nv12", "640x480 ", "x.nv12"}, "--nv12 wants"},
        {{"--nv12", "+640x480", "x.nv12"}, "--nv12 wants"},
        {{"--tasks", "od,nope", "x.png"}, "(od, fd, flm, fr, pr, all)"},
        {{"--features", "x.png"}, "needs --json"},
    };
    for (const auto &u : usage) {
        r = tool(u.args, false);
        EXPECT_EQ(r.status, 2) << u.args[0] << " " << u.args[1] << "\n" << r.output;
        EXPECT_NE(r.output.find(u.message), std::string::npos) << r.output;
    }
}

}  // namespace
