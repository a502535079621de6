// The engine's context: the registry sets the task families up in row
// order and releases them in the reverse order, also after one failed; and
// once kora_ctx_deinit has run the context holds nothing (no family buffer,
// lens table or scratch block, no description, network or input buffer,
// no accelerator memory), however much the tasks before it kept.  Linked
// from libkora's object libraries rather than the shared library, so that
// it can look inside the context.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kora/core/context.h"
#include "kora/core/kora.h"
#include "kora/core/registry.h"
#include "kora/network/net_table.h"
#include "support/detector_model.h"
#include "support/face_models.h"
#include "support/msg_capture.h"

namespace {

namespace net = kora::net;

// ---- The registry's order ----------------------------------------------------

std::vector<std::string> g_trace;
bool g_b_fails = false;

int init_a() { return g_trace.push_back("init a"), 0; }
int init_b() { return g_trace.push_back("init b"), g_b_fails ? -1 : 0; }
int init_d() { return g_trace.push_back("init d"), 0; }
void release_a() { g_trace.push_back("release a"); }
void release_b() { g_trace.push_back("release b"); }
void release_c() { g_trace.push_back("release c"); }
void release_d() { g_trace.push_back("release d"); }

const kora::Family kA = {"a", init_a, release_a}, kB = {"b", init_b, release_b},
                   kC = {"c", nullptr, release_c}, kD = {"d", init_d, release_d};
// c sets itself up (no flag bits); d is selected by a bit not given below.
const kora::RegistryRow kRows[] = {
    {&kA, 1, {{-1, nullptr}, {-1, nullptr}}, "a failed."},
    {&kB, 2, {{-1, nullptr}, {-1, nullptr}}, "b failed."},
    {&kC, 0, {{-1, nullptr}, {-1, nullptr}}, nullptr},
    {&kD, 8, {{-1, nullptr}, {-1, nullptr}}, "d failed."},
};
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

TEST(Registry, ReleasesInTheReverseOfTheInitOrder) {
    struct Case {
        const char *what;
        bool b_fails;
        int result;
        std::vector<std::string> trace;
    } cases[] = {
        {"all set up",
         false,
         0,
         {"init a", "init b", "release d", "release c", "release b", "release a"}},
        // A failed init releases every row, in reverse, at once.
        {"b fails",
         true,
         -1,
         {"init a", "init b", "release d", "release c", "release b", "release a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_trace.clear();
        g_b_fails = c.b_fails;
        MsgCapture cap;
        ASSERT_EQ(kora::registry_init(kRows, kRowCount, 1 | 2 | 4), c.result);
        if (c.result == 0) kora::registry_release(kRows, kRowCount);
        EXPECT_EQ(g_trace, c.trace);
        EXPECT_EQ(cap.has("b failed.", 1, "task_type_init"), c.b_fails);
        EXPECT_EQ(cap.has("Kora task type init failed.", 3, "task_type_init"), c.b_fails);
    }
}

TEST(Registry, TheLibrarysRowsAndCodes) {
    size_t n = 0;
    const kora::RegistryRow *rows = kora::registry_rows(&n);
    std::vector<std::string> names;
    for (size_t i = 0; i < n; i++) names.push_back(rows[i].family->name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"network", "od", "flm", "fr", "pr", "pc", "fd_lm", "vtc"}));
    for (size_t i = 0; i < n; i++)
        for (const auto &code : rows[i].codes) {
            if (code.type >= 0) {
                EXPECT_EQ(kora::registry_ops(unsigned(code.type)), code.ops);
            }
        }
    for (unsigned type : {3u, 7u, 9u, 14u, 17u, 20u, 21u})
        EXPECT_EQ(kora::registry_ops(type), nullptr) << type;
}

// ---- Nothing left after kora_ctx_deinit ----------------------------------------

constexpr uint32_t kW = 320, kH = 180;
constexpr int kAllFamilies = KORA_TASK_FLAG(KORA_TASK_LOAD) | KORA_TASK_FLAG(KORA_TASK_OD) |
                             KORA_TASK_FLAG(KORA_TASK_FLM) | KORA_TASK_FLAG(KORA_TASK_FR) |
                             KORA_TASK_FLAG(KORA_TASK_PR) | KORA_TASK_FLAG(KORA_TASK_PC);

int load(unsigned id) {
    KORA_LOAD_PARAM p = {id, 0, 0};
    return kora_proc_task(KORA_TASK_LOAD, &p);
}

// Runs a task of every family that keeps something in the context, in the
// ways that make it keep everything it can.
void run_tasks() {
    const double camera[9] = {300, 0, 160, 0, 300, 90, 0, 0, 1}, coeffs[4] = {0.01, 0, 0, 0};
    face_models::Frame frame(kW, kH);
    frame.face(40, 30, 60, 80, 0.9f);
    KORA_OBJECT objects[50];
    KORA_OD_PARAM od;
    memset(&od, 0, sizeof od);
    od.net_id = net::kObjDetection;
    od.score_thresh = 0.5f;
    od.objects = objects;
    od.object_num = 50;
    od.in_buf = frame.buffer();
    od.img_size = frame.size();
    od.ped_rotate = KORA_ROTATE_270;  // pedestrians turned before the check
    od.undistort_en = 1;              // a frame of the detector's geometry
    od.camera_matrix = camera;
    od.dist_coeffs = coeffs;
    EXPECT_EQ(kora_proc_task(KORA_TASK_OD, &od), 0);
    KORA_OD_PARAM roi = od;
    roi.object_num = 50;
    roi.roi = {0.1f, 0.1f, 0.6f, 0.7f};
    roi.roi_scale = 0.5f;
    EXPECT_EQ(kora_proc_task(KORA_TASK_OD, &roi), 0);

    KORA_BOX boxes[5];
    KORA_FACE_INFO faces[5];
    KORA_FD_LM_PARAM fd;
    memset(&fd, 0, sizeof fd);
    fd.net_id = net::kFaceDetection;
    fd.objects = objects;
    fd.object_num = 5;
    fd.boxes = boxes;
    fd.faces = faces;
    fd.face_num = 5;
    fd.score_thresh = 0.5f;
    fd.det_buf = frame.buffer();
    fd.det_size = frame.size();
    fd.frame_buf = frame.buffer();
    fd.frame_size = frame.size();
    fd.head_pose = 1;
    EXPECT_EQ(kora_proc_task(KORA_TASK_FD_LM, &fd), 0);

    // A face turned upright before its landmarks.
    KORA_BOX face_box = {40.0f / kW, 30.0f / kH, 100.0f / kW, 110.0f / kH};
    KORA_FACE_INFO face;
    memset(&face, 0, sizeof face);
    KORA_FLM_PARAM flm;
    memset(&flm, 0, sizeof flm);
    flm.boxes = &face_box;
    flm.faces = &face;
    flm.face_num = 1;
    flm.frame_buf = frame.buffer();
    flm.frame_size = frame.size();
    flm.flm_enable = 1;
    flm.rotate_type = KORA_ROTATE_90;
    flm.resize_mode = KORA_RESIZE_BL;
    EXPECT_EQ(kora_proc_task(KORA_TASK_FLM, &flm), 0);

    // A 4:3 frame goes onto a 16:9 canvas before detection.
    face_models::Frame wide(240, 180);
    std::vector<float> features(5 * KORA_FACE_FEATURE_NUM);
    KORA_FACE_QUALITY qualities[5];
    KORA_FR_PARAM fr;
    memset(&fr, 0, sizeof fr);
    fr.fr_type = TASK_FR_ALL;
    fr.od_thresh = 0.5f;
    fr.boxes = boxes;
    fr.faces = faces;
    fr.qualities = qualities;
    fr.face_num = 5;
    fr.frame_buf = wide.buffer();
    fr.frame_size = wide.size();
    fr.feature_buf =
        KORA_BUFFER{(uint8_t *)features.data(), 0, uint32_t(features.size() * sizeof(float))};
    EXPECT_EQ(kora_proc_task(KORA_TASK_FR, &fr), 0);
}

TEST(Context, HoldsNothingAfterDeinit) {
    ModelRoot root;
    face_models::Kernels kernels;
    TestDetector det("ctx_det", kW, kH);
    TestClassifier pcls("ctx_pcls", 48, 96), rec("ctx_rec", 112, 112, KORA_FACE_FEATURE_NUM);
    det.install(net::model_path(net::kObjDetection));
    pcls.install(net::model_path(net::kPedestrianCheck));
    rec.install(net::model_path(net::kFaceRecognition));
    face_models::install_detector(root, net::model_path(net::kFaceDetection), kW, kH);
    face_models::install_landmarks(root, 64, 64, 0);
    det.set_detections({{{0.1f, 0.1f, 0.3f, 0.8f}, 0.9f, 6}, {{0.5f, 0.2f, 0.7f, 0.6f}, 0.8f, 9}});
    pcls.queue_scores({{3, 0, 0, 0}, {3, 0, 0, 0}, {3, 0, 0, 0}, {3, 0, 0, 0}});

    ASSERT_TRUE(kora::holds_nothing(kora::context()));
    NPUSIM_MEM_HELD base;
    npusim_mem_held(&base);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(kora_ctx_init(kAllFamilies), 0);
        for (unsigned id : {net::kObjDetection, net::kPedestrianCheck, net::kFaceDetection,
                            net::kFaceLandmark, net::kFaceRecognition})
            ASSERT_EQ(load(id), 0) << id;
        run_tasks();
        // What the tasks left in the context until the engine stops.
        const kora::Context &ctx = kora::context();
        EXPECT_TRUE(ctx.tasks.od_out && ctx.tasks.od_undistort.map && ctx.tasks.od_roi.data &&
                    ctx.tasks.od_ped.data && ctx.tasks.fd_lm_out && ctx.tasks.flm_out &&
                    ctx.tasks.flm_turn.data && ctx.tasks.fr_inited && ctx.tasks.fr_canvas.data);
        EXPECT_TRUE(ctx.net.inited && ctx.net.input.va && ctx.net.desc[net::kObjDetection].spec);
        EXPECT_FALSE(kora::holds_nothing(ctx));

        ASSERT_EQ(kora_ctx_deinit(), 0);
        EXPECT_TRUE(kora::holds_nothing(kora::context()));
        EXPECT_EQ(npusim_nets_open(), 0u);
        NPUSIM_MEM_HELD now;
        npusim_mem_held(&now);
        EXPECT_EQ(now.allocs, base.allocs);
        EXPECT_EQ(now.blocks, base.blocks);
        EXPECT_EQ(npusim_leak_report(), 0u);
    }
}

}  // namespace
