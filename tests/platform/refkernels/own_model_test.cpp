// A user's own ONNX models, packed with the library function behind
// kora_model_pack --onnx, through libkora's tasks: what kora_proc_task
// reports equals a float decode of the same model's tensors, computed here
// from OpenCV's run of the model and the documented decoding (sigmoid,
// anchors, strides, suppression, class map), within the layer's
// fixed-point step.  The models are made by own_models.py (Debian's
// python3-onnx); their heads light known cells for colour patches.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "onnx_kernel.h"
#include "own_pack.h"
#include "refkernels.h"
#include "support/temp_dir.h"
#include "tessa.h"

namespace {

namespace net = kora::net;

constexpr int kW = 128, kH = 96;  // the test detectors' input
constexpr int kC = 3;
constexpr int kStrides[3] = {8, 16, 32};
constexpr float kLibAnchors[3][3][2] = {{{10, 13}, {16, 30}, {33, 23}},
                                        {{30, 61}, {62, 45}, {59, 119}},
                                        {{116, 90}, {156, 198}, {373, 326}}};
constexpr float kNms = 0.45f;

// What a detector case decodes: its input, its class map (the class code
// of each model class, -1 for none), the descriptor's confidence threshold
// and the task's score threshold.
struct Decode {
    int w, h, classes;
    std::vector<int> codes;
    float conf, score;
};
// The test detectors: model classes 0 (red), 1 (green), 2 (blue) reported
// as pedestrians, faces and vehicles.
const Decode kPatches = {kW, kH, kC, {0, 2, 1}, 0.25f, 0.3f};

void quiet(int, const char *, int, const char *, void *) {}

bool python_has_onnx() { return system("/usr/bin/python3 -c 'import onnx' >/dev/null 2>&1") == 0; }

// NV12 of a BGR picture (even size), rows packed.
std::vector<uint8_t> nv12_of(const cv::Mat &bgr) {
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const size_t n = (size_t)bgr.cols * bgr.rows;
    std::vector<uint8_t> out(n * 3 / 2);
    const uint8_t *y = i420.ptr<uint8_t>();
    std::copy(y, y + n, out.begin());
    for (size_t k = 0; k < n / 4; k++) {
        out[n + 2 * k] = y[n + k];
        out[n + 2 * k + 1] = y[n + n / 4 + k];
    }
    return out;
}

// The picture the detector cases run on: black, with a green 8 x 8 patch
// filling stride-8 cell (3, 2), a red 16 x 16 patch filling stride-16 cell
// (5, 3), and a blue 64 x 32 patch over stride-32 cells (1, 0) and (2, 0),
// the first brighter, so that the two boxes it raises overlap and the
// weaker one is suppressed.
cv::Mat patches() {
    cv::Mat m(kH, kW, CV_8UC3, cv::Scalar(0, 0, 0));
    m(cv::Rect(24, 16, 8, 8)).setTo(cv::Scalar(0, 255, 0));
    m(cv::Rect(80, 48, 16, 16)).setTo(cv::Scalar(0, 0, 255));
    m(cv::Rect(32, 0, 32, 32)).setTo(cv::Scalar(255, 0, 0));
    m(cv::Rect(64, 0, 32, 32)).setTo(cv::Scalar(200, 0, 0));
    return m;
}

// The blob the packed network's model is fed: the NV12 frame as BGR, in
// RGB order, 0..1, NCHW.
cv::Mat blob_of(const std::vector<uint8_t> &nv12, int w, int h) {
    const cv::Mat yuv(h * 3 / 2, w, CV_8UC1, const_cast<uint8_t *>(nv12.data()));
    cv::Mat bgr;
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);
    return cv::dnn::blobFromImage(bgr, 1.0 / 255, cv::Size(), cv::Scalar(), true, false, CV_32F);
}

// The same in BGR order, (value - mean) x scale per channel.
cv::Mat blob_bgr(const std::vector<uint8_t> &nv12, int w, int h, const float mean[3],
                 const float scale[3]) {
    const cv::Mat yuv(h * 3 / 2, w, CV_8UC1, const_cast<uint8_t *>(nv12.data()));
    cv::Mat bgr;
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);
    const int dims[4] = {1, 3, h, w};
    cv::Mat blob(4, dims, CV_32F);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                blob.ptr<float>(0, c)[y * w + x] =
                    (bgr.at<cv::Vec3b>(y, x)[c] - mean[c]) * scale[c];
    return blob;
}

std::vector<cv::Mat> run_model(const std::string &onnx, const cv::Mat &blob,
                               const std::vector<std::string> &names) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(onnx);
    net.setInput(blob);
    std::vector<cv::Mat> outs;
    std::vector<cv::String> want(names.begin(), names.end());
    net.forward(outs, want);
    return outs;
}

float sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

struct Obj {
    float box[4];  // normalised, clamped
    float score;
    int code;
    int layer;      // where it was found
    float cx, cy;   // the box's centre, input pixels
    float err_box;  // what the fixed-point step allows, normalised
    float err_score;
};

float iou(const float *a, const float *b) {
    const float iw = std::min(a[2], b[2]) - std::max(a[0], b[0]),
                ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    if (iw <= 0 || ih <= 0) return 0;
    const float i = iw * ih;
    return (float)(i / ((double)(a[2] - a[0]) * (a[3] - a[1]) +
                        (double)(b[2] - b[0]) * (b[3] - b[1]) - i + 1e-6));
}

struct Cand {
    float box[4];  // input pixels
    float score;
    int cls, layer;
    float err_px, err_score;
};

// What the object detection task reports for decoder candidates: sorted by
// score, suppressed per class, the first 50, normalised, the score walk,
// the class map, clamped, and the second overlap pass of class code 1.
std::vector<Obj> task_view(std::vector<Cand> cand, const Decode &dc) {
    // The decoder keeps the first 500 candidates in tensor order: a
    // reference that keeps all of them holds only below that.
    EXPECT_LT(cand.size(), 500u);
    std::stable_sort(cand.begin(), cand.end(),
                     [](const Cand &a, const Cand &b) { return a.score > b.score; });
    std::vector<bool> gone(cand.size(), false);
    for (size_t i = 0; i < cand.size(); i++)
        for (size_t j = i + 1; j < cand.size() && !gone[i]; j++)
            if (!gone[j] && cand[j].cls == cand[i].cls && iou(cand[i].box, cand[j].box) >= kNms)
                gone[j] = true;
    std::vector<Obj> objs;
    size_t written = 0;
    for (size_t i = 0; i < cand.size() && written < 50; i++) {
        if (gone[i]) continue;
        written++;
        if (cand[i].score < dc.score) break;
        if (dc.codes[cand[i].cls] < 0) continue;  // no class code: not written
        Obj o;
        for (int k = 0; k < 4; k++)
            o.box[k] = std::min(std::max(cand[i].box[k] / (k % 2 ? dc.h : dc.w), 0.0f), 1.0f);
        o.score = cand[i].score;
        o.code = dc.codes[cand[i].cls];
        o.layer = cand[i].layer;
        o.cx = (cand[i].box[0] + cand[i].box[2]) / 2;
        o.cy = (cand[i].box[1] + cand[i].box[3]) / 2;
        o.err_box = cand[i].err_px / std::min(dc.w, dc.h) + 1e-5f;
        o.err_score = cand[i].err_score + 1e-5f;
        objs.push_back(o);
    }
    std::vector<Obj> kept;
    for (const Obj &o : objs) {
        bool drop = false;
        for (const Obj &k : kept) drop |= o.code == 1 && k.code == 1 && iou(k.box, o.box) >= 0.45f;
        if (!drop) kept.push_back(o);
    }
    return kept;
}

// The float decode of YOLOV5 heads: `heads[i]` is the model's output for
// stride i, as [1, 3, h, w, K] (`cell`) or [1, 3K, h, w]; `logits`: apply the
// sigmoid; `anchors` in input pixels; `step` the layers' fixed-point step.
std::vector<Obj> reference_v5(const std::vector<cv::Mat> &heads, bool cell, bool logits,
                              const float (*anchors)[3][2], double step) {
    const int K = 5 + kC;
    std::vector<Cand> cand;
    const float d = (float)(step / 2);  // rounding to nearest
    for (int i = 0; i < 3; i++) {
        const int s = kStrides[i], gh = kH / s, gw = kW / s;
        const float *t = heads[i].ptr<float>();
        for (int a = 0; a < 3; a++)
            for (int y = 0; y < gh; y++)
                for (int x = 0; x < gw; x++) {
                    float p[5 + kC];
                    for (int k = 0; k < K; k++) {
                        const float v = cell ? t[(((size_t)a * gh + y) * gw + x) * K + k]
                                             : t[(((size_t)a * K + k) * gh + y) * gw + x];
                        p[k] = logits ? sigmoid(v) : v;
                    }
                    int best = 0;
                    for (int k = 1; k < kC; k++)
                        if (p[5 + k] > p[5 + best]) best = k;
                    const float score = p[4] * p[5 + best];
                    if (score <= kPatches.conf) continue;
                    const float aw = anchors[i][a][0], ah = anchors[i][a][1];
                    const float cx = (2 * p[0] - 0.5f + x) * s, cy = (2 * p[1] - 0.5f + y) * s;
                    const float hw = 2 * p[2] * p[2] * aw, hh = 2 * p[3] * p[3] * ah;
                    // The decoder squares p2 x gain against the fixed anchor:
                    // the error of size follows the value it reads.
                    const float g2 = sqrtf(aw / kLibAnchors[i][a][0]),
                                g3 = sqrtf(ah / kLibAnchors[i][a][1]);
                    const float ew = 2 * kLibAnchors[i][a][0] * (2 * p[2] * g2 * d + d * d),
                                eh = 2 * kLibAnchors[i][a][1] * (2 * p[3] * g3 * d + d * d);
                    Cand c = {{cx - hw, cy - hh, cx + hw, cy + hh},
                              score,
                              best,
                              i,
                              2 * d * s + std::max(ew, eh),
                              d * (p[4] + p[5 + best]) + d * d};
                    cand.push_back(c);
                }
    }
    return task_view(cand, kPatches);
}

// The float decode of YOLOV6 heads: class scores (after their sigmoid) and
// box distances in cells, per stride, as [1, C, h, w] and [1, 4, h * w]
// or, `cell_major`, [1, h * w, C] and [1, h * w, 4]; `steps` the layers'
// fixed-point steps.
std::vector<Obj> reference_v6(const std::vector<cv::Mat> &cls, const std::vector<cv::Mat> &box,
                              bool cell_major, const double *steps, const Decode &dc) {
    std::vector<Cand> cand;
    for (int i = 0; i < 3; i++) {
        const float d = (float)(steps[i] / 2);
        const int s = kStrides[i], gh = dc.h / s, gw = dc.w / s, cells = gh * gw;
        const float *c = cls[i].ptr<float>(), *b = box[i].ptr<float>();
        const auto at = [&](const float *t, int n, int v, int p) {
            return cell_major ? t[(size_t)p * n + v] : t[(size_t)v * cells + p];
        };
        for (int p = 0; p < cells; p++) {
            const int x = p % gw, y = p / gw;
            int best = 0;
            for (int k = 1; k < dc.classes; k++)
                if (at(c, dc.classes, k, p) > at(c, dc.classes, best, p)) best = k;
            const float score = at(c, dc.classes, best, p);
            if (score <= dc.conf) continue;
            const float l = at(b, 4, 0, p), t = at(b, 4, 1, p), r = at(b, 4, 2, p),
                        bo = at(b, 4, 3, p);
            Cand cd = {
                {(x + 0.5f - l) * s, (y + 0.5f - t) * s, (x + 0.5f + r) * s, (y + 0.5f + bo) * s},
                score,
                best,
                i,
                d * s,
                d};
            cand.push_back(cd);
        }
    }
    return task_view(cand, dc);
}

std::string describe(const std::vector<Obj> &v) {
    std::string s;
    char line[160];
    for (const Obj &o : v) {
        snprintf(line, sizeof line, "\n  code %d score %.5f box %.5f %.5f %.5f %.5f", o.code,
                 o.score, o.box[0], o.box[1], o.box[2], o.box[3]);
        s += line;
    }
    return s;
}

class OwnModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tessa_set_msg_sink(quiet, nullptr);
        if (!python_has_onnx() || !models_->ok()) return;
        const std::string cmd = "/usr/bin/python3 " OWN_MODELS_SCRIPT " " + models_->path();
        made_ = system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        tessa_set_msg_sink(nullptr, nullptr);
        delete models_;
        models_ = nullptr;
    }
    void SetUp() override {
        if (!python_has_onnx())
            GTEST_SKIP() << "Debian's python3-onnx is not installed (scripts/install-deps.sh "
                            "models): the test "
                            "cannot make its models";
        ASSERT_TRUE(made_) << "own_models.py failed";
        ASSERT_TRUE(root_.ok());
    }
    void TearDown() override {
        if (started_) kora_ctx_deinit();
        started_ = false;
        refk::own_models_shutdown();
    }

    static std::string model(const std::string &name) { return models_->file(name); }

    // kora_model_pack --onnx MODEL --net ID ARGS... ROOT, as the library does it.
    int pack(const std::string &onnx, int net, std::vector<std::string> args,
             std::string *why = nullptr, std::vector<std::string> *report = nullptr) {
        args.insert(args.begin(), {"--onnx", onnx, "--net", std::to_string(net)});
        args.push_back(root_.path());
        refk::OwnPackOptions o;
        std::string reason;
        EXPECT_TRUE(refk::own_parse_options(args, o, reason)) << reason;
        std::vector<std::string> lines;
        const int rc = refk::own_pack(o, lines, reason);
        if (why) *why = reason;
        if (report) *report = lines;
        return rc;
    }

    // Registers the root's packed networks, starts the engine and loads `net`.
    void start(unsigned net) {
        std::string why;
        ASSERT_EQ(refk::own_models_init(root_.path().c_str(), why), 1) << why;
        setenv("KORA_MODEL_ROOT", root_.path().c_str(), 1);
        ASSERT_EQ(kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_MAX) - 1), 0);
        started_ = true;
        KORA_LOAD_PARAM p = {};
        p.net_id = net;
        ASSERT_EQ(kora_proc_task(KORA_TASK_LOAD, &p), 0);
    }

    std::vector<Obj> detect(unsigned net, std::vector<uint8_t> &frame,
                            const Decode &dc = kPatches) {
        KORA_OBJECT objs[50] = {};
        KORA_OD_PARAM p = {};
        p.net_id = net;
        p.score_thresh = dc.score;
        p.objects = objs;
        p.object_num = 50;
        p.in_buf.va = frame.data();
        p.in_buf.size = (uint32_t)frame.size();
        p.img_size = {(uint32_t)dc.w, (uint32_t)dc.w, (uint32_t)dc.h};
        EXPECT_EQ(kora_proc_task(KORA_TASK_OD, &p), 0);
        std::vector<Obj> out;
        for (int k = 0; k < p.object_num; k++) {
            Obj o = {{objs[k].box.xmin, objs[k].box.ymin, objs[k].box.xmax, objs[k].box.ymax},
                     objs[k].score,
                     objs[k].cls,
                     -1,
                     0,
                     0,
                     0,
                     0};
            out.push_back(o);
        }
        return out;
    }

    static void expect_same(const std::vector<Obj> &ref, const std::vector<Obj> &got) {
        ASSERT_EQ(got.size(), ref.size())
            << "reference:" << describe(ref) << "\nlibkora:" << describe(got);
        for (size_t k = 0; k < ref.size(); k++) {
            EXPECT_EQ(got[k].code, ref[k].code) << k;
            EXPECT_NEAR(got[k].score, ref[k].score, ref[k].err_score) << k;
            for (int j = 0; j < 4; j++)
                EXPECT_NEAR(got[k].box[j], ref[k].box[j], ref[k].err_box) << k << " " << j;
        }
    }

    // The patches' objects: the face from stride 8's green cell, the person
    // from stride 16's red cell, one vehicle from stride 32's blue cells
    // (the weaker one suppressed), each centred within a cell of its own.
    static void expect_patches(const std::vector<Obj> &ref) {
        ASSERT_EQ(ref.size(), 3u) << describe(ref);
        const struct {
            int code;
            float cx, cy;  // the patch's centre, pixels
            int stride;
        } want[] = {{2, 28, 20, 8}, {0, 88, 56, 16}, {1, 48, 16, 32}};
        for (const auto &w : want) {
            const auto it = std::find_if(ref.begin(), ref.end(),
                                         [&](const Obj &o) { return o.code == w.code; });
            ASSERT_NE(it, ref.end()) << w.code;
            EXPECT_EQ(kStrides[it->layer], w.stride) << w.code;
            EXPECT_GT(it->score, 0.7f) << w.code;
            EXPECT_LE(fabsf(it->cx - w.cx), w.stride) << w.code;
            EXPECT_LE(fabsf(it->cy - w.cy), w.stride) << w.code;
        }
    }

    static test_support::TempDir *models_;
    static bool made_;
    test_support::TempDir root_{"own_model_root"};
    bool started_ = false;
};

test_support::TempDir *OwnModelTest::models_ = new test_support::TempDir("own_models");
bool OwnModelTest::made_ = false;

struct V5Case {
    const char *name;
    const char *onnx;
    std::vector<std::string> args;
    bool cell, logits;
    bool custom_anchors;
    double step;
};

TEST_F(OwnModelTest, Yolov5HeadsDecodeLikeTheFloatReference) {
    // Anchors of the custom case: each fixed anchor twice as wide.
    float custom[3][3][2];
    std::string list;
    for (int i = 0; i < 3; i++)
        for (int a = 0; a < 3; a++) {
            custom[i][a][0] = 2 * kLibAnchors[i][a][0];
            custom[i][a][1] = kLibAnchors[i][a][1];
            list += (list.empty() ? "" : ",") + std::to_string((int)custom[i][a][0]) + "," +
                    std::to_string((int)custom[i][a][1]);
        }
    const V5Case cases[] = {
        // The export in training mode: logits, the kernel applies the sigmoid;
        // int16 with 14 fractional bits holds 0..1.
        {"logits, int16", "det_v5.onnx", {}, true, true, false, ldexp(1.0, -14)},
        // Heads ending in their sigmoid, 4-D (which YOLOV6 heads could be
        // too: --yolo says), as int8 (6 fractional bits).
        {"sigmoid, int8",
         "det_v5_sig.onnx",
         {"--yolo", "5", "--format", "int8"},
         false,
         false,
         false,
         ldexp(1.0, -6)},
        // Anchors of the model's own: the kernel scales p2 and p3 (by up to
        // sqrt(2), which int16 shift 14 still holds).
        {"own anchors", "det_v5.onnx", {"--anchors", list}, true, true, true, ldexp(1.0, -14)},
    };
    std::vector<uint8_t> frame = nv12_of(patches());
    const cv::Mat blob = blob_of(frame, kW, kH);
    for (const V5Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--classes", "0:0,1:2,2:1", "--conf", "0.25"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string why;
        std::vector<std::string> report;
        ASSERT_EQ(pack(model(c.onnx), net::kMot, args, &why, &report), REFK_OK) << why;
        start(net::kMot);
        const std::vector<Obj> ref =
            reference_v5(run_model(model(c.onnx), blob, {"out0", "out1", "out2"}), c.cell, c.logits,
                         c.custom_anchors ? custom : kLibAnchors, c.step);
        expect_patches(ref);
        expect_same(ref, detect(net::kMot, frame));
        TearDown();
    }
}

TEST_F(OwnModelTest, Yolov6HeadsDecodeLikeTheFloatReference) {
    std::string why;
    std::vector<std::string> report;
    ASSERT_EQ(
        pack(model("det_v6.onnx"), net::kObjDetection, {"--classes", "0:0,1:2,2:1"}, &why, &report),
        REFK_OK)
        << why;
    std::string all;
    for (const std::string &l : report) all += l + "\n";
    // YOLOV6 was told from the shapes; the class scores end in a sigmoid;
    // distances of up to 16 cells (128 / 8) at stride 8 fit int16 shift 10.
    EXPECT_NE(all.find("YOLOV6, 3 classes"), std::string::npos) << all;
    EXPECT_NE(all.find("sigmoid: the model's own"), std::string::npos) << all;
    EXPECT_NE(all.find("layer 0: stride 8, 12x16 cells x 1 record of 7 values, int16 shift 10"),
              std::string::npos)
        << all;
    start(net::kObjDetection);
    std::vector<uint8_t> frame = nv12_of(patches());
    const cv::Mat blob = blob_of(frame, kW, kH);
    const std::vector<cv::Mat> o =
        run_model(model("det_v6.onnx"), blob,
                  {"cls_out0", "cls_out1", "cls_out2", "box_out0", "box_out1", "box_out2"});
    // Stride 16's distances reach 8 cells (shift 11), stride 32's 4 (shift 12).
    const double steps[3] = {ldexp(1.0, -10), ldexp(1.0, -11), ldexp(1.0, -12)};
    const std::vector<Obj> ref =
        reference_v6({o[0], o[1], o[2]}, {o[3], o[4], o[5]}, false, steps, kPatches);
    expect_patches(ref);
    expect_same(ref, detect(net::kObjDetection, frame));
}

// The face feature network: the task's feature is the model's output,
// normalised as the task normalises, within the layer's step.
std::vector<float> face_feature(std::vector<uint8_t> &frame, int version) {
    std::vector<float> feature(512, -7.0f);
    KORA_FR_PARAM p = {};
    p.fr_type = TASK_FR_ONLY;
    p.frame_buf.va = frame.data();
    p.frame_buf.size = (uint32_t)frame.size();
    p.frame_size = {112, 112, 112};
    p.feature_buf.va = (uint8_t *)feature.data();
    p.feature_buf.size = 2048;
    EXPECT_EQ(kora_proc_task(KORA_TASK_FR, &p), 0);
    EXPECT_EQ(p.model_version, version);  // the descriptor's "version" x 10
    return feature;
}

TEST_F(OwnModelTest, FeatureEqualsTheModelOutput) {
    std::string why;
    std::vector<std::string> report;
    ASSERT_EQ(
        pack(model("feature.onnx"), net::kFaceRecognition, {"--version", "1.2"}, &why, &report),
        REFK_OK)
        << why;
    std::string all;
    for (const std::string &l : report) all += l + "\n";
    // Gemm bounds nothing: the range is measured (|value| <= 1.7 on grey
    // and noise) and int16 keeps twice that: shift 13.
    EXPECT_NE(all.find("512 floats, int16 shift 13"), std::string::npos) << all;
    EXPECT_NE(all.find("0 of 1024 values outside"), std::string::npos) << all;
    start(net::kFaceRecognition);
    cv::Mat face(112, 112, CV_8UC3, cv::Scalar(50, 100, 200));
    face(cv::Rect(0, 56, 112, 56)).setTo(cv::Scalar(240, 30, 10));
    std::vector<uint8_t> frame = nv12_of(face);
    const std::vector<float> got = face_feature(frame, 12);  // --version 1.2
    const cv::Mat out =
        run_model(model("feature.onnx"), blob_of(frame, 112, 112), {"embedding"})[0];
    ASSERT_EQ(out.total(), 512u);
    const float *v = out.ptr<float>();
    double norm = 0;
    for (int k = 0; k < 512; k++) norm += (double)v[k] * v[k];
    norm = sqrt(norm);
    // Each value within half a step (2^-14) before normalisation, so within
    // d / |v| + |f| d sqrt(512) / (|v| - d sqrt(512)) after it.
    const double d = ldexp(1.0, -14), spread = d * sqrt(512.0);
    for (int k = 0; k < 512; k++) {
        const double f = v[k] / norm;
        EXPECT_NEAR(got[k], f, d / norm + fabs(f) * spread / (norm - spread) + 1e-6) << k;
    }
    const std::vector<refk::OwnStats> stats = refk::own_models_stats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].net, net::kFaceRecognition);
    EXPECT_EQ(stats[0].runs, 1u);
    EXPECT_EQ(stats[0].counts.values, 512u);
    EXPECT_EQ(stats[0].counts.out_of_range, 0u);
}

// Outputs beyond the layer's format are counted, at packing on the test
// inputs and in the network's statistics at run time, and saturate.
TEST_F(OwnModelTest, OutOfRangeOutputsAreReported) {
    std::string why;
    std::vector<std::string> report;
    // Chosen by the packer, the format holds the ten values of 5.
    ASSERT_EQ(pack(model("range.onnx"), net::kFaceRecognition, {}, &why, &report), REFK_OK) << why;
    std::string all;
    for (const std::string &l : report) all += l + "\n";
    EXPECT_NE(all.find("int16 shift 11"), std::string::npos) << all;
    EXPECT_NE(all.find(": 0 of 1024 values outside"), std::string::npos) << all;
    // Forced to int16 shift 14 (-2 .. 2), they do not fit.
    ASSERT_EQ(
        pack(model("range.onnx"), net::kFaceRecognition, {"--format", "int16:14"}, &why, &report),
        REFK_OK)
        << why;
    all.clear();
    for (const std::string &l : report) all += l + "\n";
    EXPECT_NE(all.find(": 20 of 1024 values outside their layer's range"), std::string::npos)
        << all;
    start(net::kFaceRecognition);
    std::vector<uint8_t> frame = nv12_of(cv::Mat(112, 112, CV_8UC3, cv::Scalar(128, 128, 128)));
    const std::vector<float> got = face_feature(frame, 10);
    const std::vector<refk::OwnStats> stats = refk::own_models_stats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].runs, 1u);
    EXPECT_EQ(stats[0].counts.out_of_range, 10u);
    EXPECT_GT(stats[0].counts.largest, refk::own_format_max(VENDOR_AI_ELEM_INT16, 14));
    // Saturated at 32767 / 2^14 before the task normalised: all ten equal
    // and below the model's 5 relative to the other values.
    for (int k = 101; k < 110; k++) EXPECT_FLOAT_EQ(got[k], got[100]);
    // A detector whose logits are declared as ending in a sigmoid: the
    // logits overflow 0..1's format, and the note says what the graph shows.
    ASSERT_EQ(pack(model("det_v5.onnx"), net::kMot, {"--classes", "builtin", "--sigmoid", "model"},
                   &why, &report),
              REFK_OK)
        << why;
    all.clear();
    for (const std::string &l : report) all += l + "\n";
    EXPECT_NE(all.find("the heads end in Conv, not a sigmoid"), std::string::npos) << all;
    EXPECT_EQ(all.find(": 0 of "), std::string::npos) << all;
}

// NanoDet-m, the neural pack's detector, packs as a YOLOV6 detector once
// its distance distributions are turned into distances
// (scripts/models/dfl_to_distance.py): its class scores already end in a
// sigmoid, its distances are in cells from the cell centre.  On the
// astronaut (scikit-image) the task reports her as a person where NanoDet's
// own decode puts her (docs/models.md: (14, 14)-(364, 507) of the 512 x 512
// picture), and everything it reports equals the float decode.
TEST_F(OwnModelTest, NanoDetPacksAsYolov6) {
    const char *astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
    char folder[4096];
    ASSERT_EQ(refk_model_folder(nullptr, folder, sizeof folder), REFK_OK);
    const std::string nanodet = std::string(folder) + "/nanodet_m.onnx";
    struct stat st;
    if (stat(nanodet.c_str(), &st) != 0)
        GTEST_SKIP() << nanodet << " is not installed (scripts/install-models.sh)";
    if (stat(astronaut, &st) != 0) GTEST_SKIP() << astronaut << " is missing (python3-skimage)";
    const std::string converted = model("nanodet_dist.onnx");
    const std::string cmd = "/usr/bin/python3 " DFL_TO_DISTANCE " '" + nanodet + "' '" + converted +
                            "' --bins 11 box_stride8 box_stride16 box_stride32";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    const float mean[3] = {103.53f, 116.28f, 123.675f};
    const float scale[3] = {1 / 57.375f, 1 / 57.12f, 1 / 58.395f};
    std::string why;
    std::vector<std::string> report;
    const int rc =
        pack(converted, net::kMot,
             {"--colour", "bgr", "--mean", "103.53,116.28,123.675", "--scale",
              "1/57.375,1/57.12,1/58.395", "--classes", "0:0,2:1,5:1,7:1", "--conf", "0.3"},
             &why, &report);
    unlink(converted.c_str());
    ASSERT_EQ(rc, REFK_OK) << why;
    std::string all;
    for (const std::string &l : report) all += l + "\n";
    EXPECT_NE(all.find("YOLOV6, 80 classes"), std::string::npos) << all;
    EXPECT_NE(all.find("sigmoid: the model's own"), std::string::npos) << all;
    start(net::kMot);
    const cv::Mat pic = cv::imread(astronaut);
    cv::Mat sized;
    cv::resize(pic, sized, cv::Size(416, 416), 0, 0, cv::INTER_AREA);
    std::vector<uint8_t> frame = nv12_of(sized);
    const Decode dc = {416, 416, 80, std::vector<int>(80, -1), 0.3f, 0.45f};
    Decode mapped = dc;
    mapped.codes[0] = 0;
    mapped.codes[2] = mapped.codes[5] = mapped.codes[7] = 1;
    const std::string packed =
        root_.path() + REFK_OWN_DIR "/net" + std::to_string(net::kMot) + ".onnx";
    const std::vector<cv::Mat> o =
        run_model(packed, blob_bgr(frame, 416, 416, mean, scale),
                  {"cls_stride8", "cls_stride16", "cls_stride32", "box_stride8_dist",
                   "box_stride16_dist", "box_stride32_dist"});
    // Distances of up to 52, 26 and 13 cells: int16 shifts 9, 10, 11.
    const double steps[3] = {ldexp(1.0, -9), ldexp(1.0, -10), ldexp(1.0, -11)};
    const std::vector<Obj> ref =
        reference_v6({o[0], o[1], o[2]}, {o[3], o[4], o[5]}, true, steps, mapped);
    const std::vector<Obj> got = detect(net::kMot, frame, mapped);
    expect_same(ref, got);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].code, 0);
    const float marked[4] = {14 / 512.0f, 14 / 512.0f, 364 / 512.0f, 507 / 512.0f};
    EXPECT_GT(iou(got[0].box, marked), 0.9f) << describe(got);
}

struct Refusal {
    const char *name;
    std::string onnx;
    unsigned net;
    std::vector<std::string> args;
    int rc;
    const char *says;
};

TEST_F(OwnModelTest, RefusalsSayWhatIsWrong) {
    const std::string garbage = model("garbage.onnx");
    {
        std::ofstream f(garbage, std::ios::binary);
        f << "\x0a\xff\xff\xff\xff\x0f not a model";
    }
    const std::string classes = "0:0,1:2,2:1";
    // clang-format off
    const Refusal cases[] = {
        {"input does not match", model("det_v5.onnx"), net::kMot, {"--classes", classes, "--input", "64x64"},
         REFK_ERR_REFUSED, "--input 64x64 does not match the input 'images' [1, 3, 96, 128] of "},
        {"output does not match", model("feature.onnx"), net::kAntiSpoof, {},
         REFK_ERR_REFUSED, "network 25 is the anti-spoof classifier, which writes 3 values; output 'embedding' of "},
        {"heads on no grid", model("bad_heads.onnx"), net::kMot, {"--classes", classes, "--yolo", "5"},
         REFK_ERR_REFUSED, "output 'head' [1, 24, 4, 5] is not a YOLOV5 head"},
        {"YOLOV6 heads as YOLOV5", model("det_v6.onnx"), net::kMot, {"--classes", classes, "--yolo", "5"},
         REFK_ERR_REFUSED, "is not a YOLOV5 head"},
        {"heads of either kind", model("det_v5_sig.onnx"), net::kMot, {"--classes", classes},
         REFK_ERR_REFUSED, "could be YOLOV5 or YOLOV6 heads: give --yolo 5 or --yolo 6"},
        {"no class map", model("det_v5.onnx"), net::kMot, {},
         REFK_ERR_REFUSED, "give the class map with --classes"},
        {"class map beyond the classes", model("det_v5.onnx"), net::kMot, {"--classes", "5:0"},
         REFK_ERR_REFUSED, "has model classes 0..2"},
        {"missing file", model("none.onnx"), net::kMot, {"--classes", classes},
         REFK_ERR_MODELS, "none.onnx: No such file or directory"},
        {"not ONNX", garbage, net::kMot, {"--classes", classes},
         REFK_ERR_MODELS, "not an ONNX model"},
        {"detector options for a feature network", model("det_v5.onnx"), net::kFaceRecognition, {"--yolo", "5"},
         REFK_ERR_REFUSED, "network 26 is the face feature network, not a detector"},
        {"a plain model as a detector", model("feature.onnx"), net::kMot, {"--classes", "0:0"},
         REFK_ERR_REFUSED, "network 0 is a detector: its outputs are neither YOLOV5 nor YOLOV6 heads"},
        {"an id without a model file", model("det_v5.onnx"), net::kDetector4, {},
         REFK_ERR_REFUSED, "network 4 has no model file in libkora's registry and cannot be loaded; a "
                           "model can be packed as a detector (0, 2, 3, 7-10), a face detector with "
                           "landmarks (11-14), the face classifier (21)"},
        {"two inputs", model("two_inputs.onnx"), net::kFaceRecognition, {},
         REFK_ERR_REFUSED, "has 2 inputs ('image', 'mask')"},
        {"input size not fixed", model("dynamic.onnx"), net::kFaceRecognition, {},
         REFK_ERR_REFUSED, "is not fixed (input 'image' [1, 3, ?, ?]): give --input WxH"},
        {"odd input", model("dynamic.onnx"), net::kFaceRecognition, {"--input", "111x112"},
         REFK_ERR_REFUSED, "network input 111x112: the accelerator takes NV12 pictures of even sizes"},
        {"unreadable picture", model("feature.onnx"), net::kFaceRecognition, {"--calibrate", model("none.png")},
         REFK_ERR_MODELS, "cannot read the picture "},
    };
    // clang-format on
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(pack(c.onnx, c.net, c.args, &why), c.rc) << why;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        // Nothing was written.
        struct stat st;
        EXPECT_NE(stat((root_.path() + "/etc").c_str(), &st), 0);
    }
    unlink(garbage.c_str());
    // Given its size, the dynamic model packs.
    std::string why;
    EXPECT_EQ(pack(model("dynamic.onnx"), net::kFaceRecognition, {"--input", "112x112"}, &why),
              REFK_OK)
        << why;
}

// The pack writes only inside its root: a part of the path that is a link
// out of it is refused, and nothing lands where it points.
TEST_F(OwnModelTest, LinksOutOfTheRootAreRefused) {
    test_support::TempDir elsewhere("own_model_elsewhere");
    ASSERT_TRUE(elsewhere.ok());
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (root_.path() + "/etc").c_str()), 0);
    std::string why;
    EXPECT_EQ(pack(model("feature.onnx"), net::kFaceRecognition, {}, &why), REFK_ERR_PACK);
    EXPECT_NE(
        why.find("/etc is a symbolic link: kora_model_pack writes only inside the model root"),
        std::string::npos)
        << why;
    struct stat st;
    EXPECT_NE(stat(elsewhere.file("plugins").c_str(), &st), 0);
}

// A packed root whose settings or model copy changed afterwards is refused
// when its networks are registered, with the file and what is wrong.
TEST_F(OwnModelTest, ChangedPackedFilesAreRefusedAtRegistration) {
    std::string why;
    ASSERT_EQ(pack(model("feature.onnx"), net::kFaceRecognition, {}, &why), REFK_OK) << why;
    const std::string dir = root_.path() + REFK_OWN_DIR;
    const std::string files = dir + "/net" + std::to_string(net::kFaceRecognition);
    // Another model in the copy's place: its output no longer fits.
    {
        std::ifstream in(model("det_v5.onnx"), std::ios::binary);
        std::ofstream out(files + ".onnx", std::ios::binary);
        out << in.rdbuf();
    }
    EXPECT_EQ(refk::own_models_init(root_.path().c_str(), why), -1);
    EXPECT_NE(why.find("no longer match its settings"), std::string::npos) << why;
    ASSERT_EQ(pack(model("feature.onnx"), net::kFaceRecognition, {}, &why), REFK_OK) << why;
    // Settings edited into nonsense.
    {
        std::ofstream f(files + ".json");
        f << "{\"format\": 1, \"net\": " << net::kFaceRecognition << "}";
    }
    EXPECT_EQ(refk::own_models_init(root_.path().c_str(), why), -1);
    EXPECT_NE(why.find(files + ".json: \"onnx\" missing or not a string"), std::string::npos)
        << why;
    ASSERT_EQ(unlink((files + ".json").c_str()), 0);
    EXPECT_EQ(refk::own_models_init(root_.path().c_str(), why), -1);
    EXPECT_NE(why.find(files + ".json: No such file or directory"), std::string::npos) << why;
    // A root without packed networks registers none.
    test_support::TempDir empty("own_model_empty");
    EXPECT_EQ(refk::own_models_init(empty.path().c_str(), why), 0) << why;
}

TEST_F(OwnModelTest, OptionsThatDoNotParse) {
    const std::vector<std::vector<std::string>> bad = {
        {"--onnx", "m.onnx", "--net", "abc", "/tmp/x"},
        {"--onnx", "m.onnx", "--net", std::to_string(net::kCount)},
        {"--onnx", "m.onnx", "--net", "0/../../x"},
        {"--onnx", "m.onnx"},
        {"--onnx", "m.onnx", "--net", "0", "--input", "640"},
        {"--onnx", "m.onnx", "--net", "0", "--classes", "0:13"},
        {"--onnx", "m.onnx", "--net", "0", "--format", "int32"},
        {"--onnx", "m.onnx", "--net", "0", "--anchors", "10,13,16"},
        {"--onnx", "m.onnx", "--net", "0", "--bogus", "1"},
        {"--onnx", "m.onnx", "--net", "0", "a", "b"},
    };
    for (const auto &args : bad) {
        refk::OwnPackOptions o;
        std::string why;
        EXPECT_FALSE(refk::own_parse_options(args, o, why))
            << args[args.size() - 2] << " " << args.back();
        EXPECT_FALSE(why.empty());
    }
    refk::OwnPackOptions o;
    std::string why;
    ASSERT_TRUE(refk::own_parse_options(
        {"--onnx=m.onnx", "--net", "7", "--scale", "1/255,1/128,0.5", "DIR"}, o, why))
        << why;
    EXPECT_FLOAT_EQ(o.scale[0], 1.0f / 255);
    EXPECT_FLOAT_EQ(o.scale[1], 1.0f / 128);
    EXPECT_FLOAT_EQ(o.scale[2], 0.5f);
    EXPECT_EQ(o.root, "DIR");
}

}  // namespace
