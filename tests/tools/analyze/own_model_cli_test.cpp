// A model of the user's own through the two commands, as a user runs them:
// kora_model_pack --onnx packs it (what it prints, its refusals and exit
// statuses), kora_analyze --models runs it on a picture and a video like
// any other network and reports its outputs' fixed-point range.  The
// models come from tests/platform/refkernels/own_models.py (Debian's
// python3-onnx); own_model_test checks the decoding itself against a float
// reference.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <json-c/json.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kora/network/net_table.h"
#include "support/temp_dir.h"

namespace {

namespace net = kora::net;

// A network id as a user types it and the tools print it.
std::string id(unsigned n) { return std::to_string(n); }

struct ToolRun {
    int status;
    std::string out, err;
};

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool python_has_onnx() { return system("/usr/bin/python3 -c 'import onnx' >/dev/null 2>&1") == 0; }

class OwnModelCliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!python_has_onnx() || !dir_->ok()) return;
        made_ =
            system(("/usr/bin/python3 " OWN_MODELS_SCRIPT " " + quote(dir_->path())).c_str()) == 0;
        // The test detectors' picture, 16:9 at their input size (256 x 144),
        // so that the tool hands it to the network as it is: a green patch
        // filling stride-8 cell (3, 2), a red one stride-16 cell (5, 3), a
        // blue one stride-32 cells (1, 0) and (2, 0).
        cv::Mat m(144, 256, CV_8UC3, cv::Scalar(0, 0, 0));
        m(cv::Rect(24, 16, 8, 8)).setTo(cv::Scalar(0, 255, 0));
        m(cv::Rect(80, 48, 16, 16)).setTo(cv::Scalar(0, 0, 255));
        m(cv::Rect(32, 0, 32, 32)).setTo(cv::Scalar(255, 0, 0));
        m(cv::Rect(64, 0, 32, 32)).setTo(cv::Scalar(200, 0, 0));
        made_ = made_ && cv::imwrite(dir_->file("patches.png"), m);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!python_has_onnx())
            GTEST_SKIP() << "Debian's python3-onnx is not installed (scripts/install-deps.sh "
                            "models): the test cannot make its models";
        ASSERT_TRUE(made_) << "own_models.py failed";
        ASSERT_TRUE(root_.ok());
    }

    static std::string file(const std::string &name) { return dir_->file(name); }

    // Runs a command with its standard output and error kept apart; one
    // that hangs is stopped after two minutes (status 124).
    ToolRun run(const std::string &program, const std::vector<std::string> &args) const {
        const std::string out = file("run.out"), err = file("run.err");
        std::string cmd = "timeout 120 " + quote(program);
        for (const std::string &a : args) cmd += " " + quote(a);
        cmd += " >" + quote(out) + " 2>" + quote(err);
        const int st = system(cmd.c_str());
        ToolRun r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
        unlink(out.c_str());
        unlink(err.c_str());
        return r;
    }
    ToolRun pack(std::vector<std::string> args) const {
        args.push_back(root_.path());
        return run(KORA_MODEL_PACK, args);
    }

    static test_support::TempDir *dir_;
    static bool made_;
    test_support::TempDir root_{"own_cli_root"};
};

test_support::TempDir *OwnModelCliTest::dir_ = new test_support::TempDir("own_cli_models");
bool OwnModelCliTest::made_ = false;

// JSON helpers: a member, a number.
json_object *get(json_object *o, const char *key) {
    json_object *m = nullptr;
    return json_object_object_get_ex(o, key, &m) ? m : nullptr;
}

TEST_F(OwnModelCliTest, PackedDetectorRunsInTheAnalysisTool) {
    const std::string mot = id(net::kMot);
    ToolRun r =
        pack({"--onnx", file("det_v5_wide.onnx"), "--net", mot, "--classes", "0:0,1:2,2:1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("network " + mot + " (a detector) from " + file("det_v5_wide.onnx") +
                         ", YOLOV5, 3 classes"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("sigmoid: applied by the kernel (the heads end in Conv)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("quantisation check on 2 test inputs (mid grey, noise): 0 of "),
              std::string::npos)
        << r.out;
    struct stat st;
    const std::string model = net::model_path(net::kMot), packed = "/etc/plugins/own/net" + mot;
    for (const std::string &f : {model, model + ".dsc", packed + ".onnx", packed + ".json"})
        EXPECT_EQ(stat((root_.path() + f).c_str(), &st), 0) << f;

    const std::string json = file("out.json");
    r = run(KORA_ANALYZE,
            {"--models", root_.path(), "--tasks", "od", "--json", json, file("patches.png")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 frame: object detector 1 person, 1 face, 1 other object"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("note: network " + mot + " runs your own model (" + root_.path() + packed +
                         ".onnx, kora_model_pack --onnx): all "),
              std::string::npos)
        << r.out;
    json_object *doc = json_object_from_file(json.c_str());
    ASSERT_NE(doc, nullptr);
    // The objects at the patches: class code, the box's centre within a
    // cell of the patch's centre.
    json_object *objs = get(json_object_array_get_idx(get(doc, "frames"), 0), "objects");
    ASSERT_EQ(json_object_array_length(objs), 3u);
    const struct {
        int code;
        float cx, cy, cell;
    } want[] = {{2, 28, 20, 8}, {0, 88, 56, 16}, {1, 48, 16, 32}};
    for (size_t k = 0; k < 3; k++) {
        json_object *o = json_object_array_get_idx(objs, k), *b = get(o, "box");
        bool found = false;
        for (const auto &w : want) {
            if (json_object_get_int(get(o, "class")) != w.code) continue;
            found = true;
            const double x0 = json_object_get_double(json_object_array_get_idx(b, 0)),
                         y0 = json_object_get_double(json_object_array_get_idx(b, 1)),
                         x1 = json_object_get_double(json_object_array_get_idx(b, 2)),
                         y1 = json_object_get_double(json_object_array_get_idx(b, 3));
            // Boxes leaving the picture are clamped: the centre of the
            // stride-32 box is checked where it is not cut.
            if (w.cell < 32) {
                EXPECT_NEAR((x0 + x1) / 2, w.cx, w.cell) << w.code;
                EXPECT_NEAR((y0 + y1) / 2, w.cy, w.cell) << w.code;
            }
            EXPECT_GT(json_object_get_double(get(o, "score")), 0.7) << w.code;
        }
        EXPECT_TRUE(found) << json_object_to_json_string(o);
    }
    json_object *own = json_object_array_get_idx(get(doc, "own_models"), 0);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(json_object_get_int(get(own, "net")), (int)net::kMot);
    EXPECT_EQ(json_object_get_int(get(own, "runs")), 1);
    EXPECT_EQ(json_object_get_int(get(own, "out_of_range")), 0);
    json_object_put(doc);

    // On video too, every frame through the packed network.
    ASSERT_EQ(system(("ffmpeg -loglevel error -y -loop 1 -i " + quote(file("patches.png")) +
                      " -frames:v 4 -r 4 -pix_fmt yuv420p -c:v libx264 " + quote(file("p.mp4")))
                         .c_str()),
              0);
    r = run(KORA_ANALYZE, {"--models", root_.path(), "--tasks", "od", "--no-pace", "--json", json,
                           file("p.mp4")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    doc = json_object_from_file(json.c_str());
    ASSERT_NE(doc, nullptr);
    own = json_object_array_get_idx(get(doc, "own_models"), 0);
    EXPECT_EQ(json_object_get_int(get(own, "runs")), 4);
    EXPECT_EQ(json_object_get_int(get(get(doc, "summary"), "frames")), 4);
    json_object_put(doc);
}

// A root holding only the user's model says what to do for the other
// tasks; beside the reference pack (installed first) it runs with them.
TEST_F(OwnModelCliTest, BesideTheReferencePack) {
    const std::vector<std::string> own = {
        "--onnx", file("det_v5_wide.onnx"), "--net", id(net::kMot), "--classes", "0:0,1:2,2:1"};
    ASSERT_EQ(pack(own).status, 0);
    ToolRun r =
        run(KORA_ANALYZE, {"--models", root_.path(), "--tasks", "od,fd", file("patches.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kora_analyze: network " + id(net::kFaceDetection) +
                         " could not be loaded: " + root_.path() +
                         " holds no model for it, only networks packed from your own models; "
                         "install the reference pack first (kora_model_pack " +
                         root_.path() + ")"),
              std::string::npos)
        << r.err;
    ASSERT_EQ(run(KORA_MODEL_PACK, {root_.path()}).status, 0);
    ASSERT_EQ(pack(own).status, 0);
    r = run(KORA_ANALYZE, {"--models", root_.path(), "--tasks", "od,fd", file("patches.png")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(
        r.out.find(
            "1 frame: object detector 1 person, 1 face, 1 other object; face detector 0 faces"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("note: network " + id(net::kMot) + " runs your own model"),
              std::string::npos)
        << r.out;
}

// Logits declared as ending in a sigmoid: the values overflow 0..1's
// format, and both commands say so.
TEST_F(OwnModelCliTest, OutOfRangeOutputsAreReportedByBothCommands) {
    ToolRun r = pack({"--onnx", file("det_v5_wide.onnx"), "--net", id(net::kMot), "--classes",
                      "builtin", "--sigmoid", "model"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("the heads end in Conv, not a sigmoid"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("values outside their layer's range"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; they saturate, as on the accelerator"), std::string::npos) << r.out;
    r = run(KORA_ANALYZE, {"--models", root_.path(), "--tasks", "od", file("patches.png")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("beyond their layers' fixed-point range (int16 shift 14"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("saturated as on the accelerator"), std::string::npos) << r.out;
}

TEST_F(OwnModelCliTest, CalibrationPicturesWithoutTheDecodersWarnings) {
    // The astronaut (python3-skimage) carries a colour profile that libpng
    // warns about when OpenCV decodes it.
    const std::string astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
    struct stat st;
    if (stat(astronaut.c_str(), &st) != 0)
        GTEST_SKIP() << astronaut << " is missing (scripts/install-deps.sh test installs it)";
    ToolRun r = pack({"--onnx", file("feature.onnx"), "--net", id(net::kFaceRecognition),
                      "--calibrate", astronaut});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(astronaut), std::string::npos) << r.out;
    // A picture that cannot be read says why, in one line.
    std::ofstream(file("cut.png"), std::ios::binary) << slurp(astronaut).substr(0, 4096);
    r = pack({"--onnx", file("feature.onnx"), "--net", id(net::kFaceRecognition), "--calibrate",
              file("cut.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kora_model_pack: cannot read the picture " + file("cut.png") + " (", 0),
              0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(OwnModelCliTest, RefusalsAndExitStatuses) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"--onnx", file("det_v5_wide.onnx"), "--net", id(net::kMot), "--classes", "0:0", "--input",
          "64x64"},
         1,
         "kora_model_pack: --input 64x64 does not match the input 'images' [1, 3, 144, 256] of "},
        {{"--onnx", file("missing.onnx"), "--net", id(net::kMot), "--classes", "0:0"},
         1,
         "kora_model_pack: cannot read " + file("missing.onnx") + ": No such file or directory"},
        {{"--onnx", file("det_v5_wide.onnx"), "--net", id(net::kFaceRecognition), "--yolo", "5"},
         1,
         "kora_model_pack: network " + id(net::kFaceRecognition) +
             " is the face feature network, not a detector"},
        {{"--onnx", file("feature.onnx"), "--net", id(net::kFaceClass)},
         1,
         "kora_model_pack: network " + id(net::kFaceClass) +
             " is the face classifier, which writes 2 values; output 'embedding' of "},
        {{"--onnx", file("det_v5_wide.onnx"), "--net", "x"}, 2, "kora_model_pack: --net x: "},
        {{"--onnx", file("det_v5_wide.onnx"), "--net", id(net::kMot), "--colour", "yuv"},
         2,
         "kora_model_pack: --colour yuv: rgb or bgr"},
    };
    for (const auto &c : cases) {
        const ToolRun r = pack(c.args);
        EXPECT_EQ(r.status, c.status) << c.says << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;  // one message
        EXPECT_EQ(r.out, "");
        struct stat st;
        EXPECT_NE(stat((root_.path() + "/etc").c_str(), &st), 0) << c.says;
    }
    // No model root at all.
    const ToolRun r = run("env", {"-u", "KORA_MODEL_ROOT", KORA_MODEL_PACK, "--onnx",
                                  file("feature.onnx"), "--net", id(net::kFaceRecognition)});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kora_model_pack: no model root (give DIR or set KORA_MODEL_ROOT)\n");
    const ToolRun help = run(KORA_MODEL_PACK, {"--onnx", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(
        help.out.rfind("usage: kora_model_pack --onnx MODEL.onnx --net ID [options] [DIR]", 0), 0u)
        << help.out;
    // The networks each option applies to, from the network table.
    EXPECT_NE(help.out.find("\nDetectors (networks 0, 2, 3, 7-10):\n"), std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("floats the network writes (networks 11-14, 23)\n"), std::string::npos)
        << help.out;
}

}  // namespace
