// The analysis tasks through the engine (kora_proc_task: check, queue,
// worker thread, result mapping) against the same work called directly on
// one thread, the floor, and against that work handed to a second thread
// through a bare hand-off, which separates what the engine costs from what
// doing the work on another thread costs.
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "npusim.h"
#include "support/bench_support.h"
#include "tests/support/temp_dir.h"
#include "tessa.h"

namespace {

void quiet(int, const char *, int, const char *, void *) {}

// --- Object detection: a 1920 x 1080 frame into a 640 x 384 detector ----

constexpr unsigned kOdNet = kora::net::kObjDetection;
constexpr const char *kOdPath = kora::net::model_path(kOdNet);
constexpr uint32_t kFrameW = 1920, kFrameH = 1080, kNetW = 640, kNetH = 384;
constexpr int kClasses = 12, kRec = kClasses + 5, kShift = 4;  // q / 16
constexpr int kStrides[3] = {8, 16, 32};
constexpr float kThresh = 0.3f;
// Model class k becomes class code kCode[k] (the descriptor's class map).
constexpr int kCode[kClasses] = {0, 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// A YOLOV5 detector with constant int8 outputs: low objectness everywhere
// except in twelve cells, which hold boxes of several sizes and classes.
struct OdModel {
    std::vector<int8_t> q[3];
    std::vector<NPUSIM_LAYER_SPEC> layers;

    OdModel() {
        for (int i = 0; i < 3; i++) {
            const uint32_t gw = kNetW / kStrides[i], gh = kNetH / kStrides[i];
            q[i].assign((size_t)3 * gw * gh * kRec, 0);
            for (size_t c = 0; c < (size_t)3 * gw * gh; c++) {
                int8_t *r = &q[i][c * kRec];
                r[0] = r[1] = 8;  // centre of the cell
                r[2] = r[3] = 8;
                r[4] = (int8_t)(c % 3);  // objectness below 0.2
                for (int k = 5; k < kRec; k++) r[k] = (int8_t)((c + k) % 13);
            }
            for (int k = 0; k < 4; k++) {
                const size_t cell =
                    ((size_t)(k % 3) * gh + (gh / 4) * (k % 4) + 1) * gw + 3 + k * (gw / 5);
                int8_t *r = &q[i][cell * kRec];
                r[2] = (int8_t)(10 + 3 * k);
                r[3] = (int8_t)(12 + 2 * k);
                r[4] = 16;  // objectness 1
                r[5 + (i * 4 + k) % kClasses] = (int8_t)(15 - k);
            }
            layers.push_back(NPUSIM_LAYER_SPEC{(uint32_t)kRec, gw * gh, 3, 1, VENDOR_AI_ELEM_INT8,
                                               kShift, q[i].data()});
        }
    }
    int install() const {
        NPUSIM_MODEL_SPEC m = {kNetW, kNetH, nullptr, 3, layers.data(), 0};
        std::vector<int> labels, ids;
        for (int k = 0; k < kClasses; k++) labels.push_back(k), ids.push_back(kCode[k]);
        NPUSIM_DESC_SPEC d = {};
        d.input_width = kNetW;
        d.input_height = kNetH;
        d.version = 1.0;
        d.quant = 1;
        d.type = "YOLOV5";
        d.framework = "CAFFE";
        d.class_labels = labels.data();
        d.class_label_num = kClasses;
        d.class_ids = ids.data();
        d.class_id_num = kClasses;
        d.yolo_key = "yolov5";
        d.bottom_num = 3;
        d.class_num = kClasses;
        d.nms_threshold = 0.45;
        d.confindence_threshold = 0.25;
        return npusim_model_install(nullptr, kOdPath, &m, &d);
    }
};

struct OdCase {
    std::vector<uint8_t> frame = std::vector<uint8_t>((size_t)kFrameW * kFrameH * 3 / 2);
    KORA_OBJECT objects[YOLO_MAX_RESULTS];
    YOLO_RESULT results[YOLO_MAX_RESULTS];

    OdCase() {
        uint32_t x = 12345;
        for (auto &b : frame) b = (uint8_t)((x = x * 1103515245u + 12345u) >> 24);
    }
    KORA_OD_PARAM param() {
        KORA_OD_PARAM p = {};
        p.net_id = kOdNet;
        p.score_thresh = kThresh;
        p.objects = objects;
        p.object_num = YOLO_MAX_RESULTS;
        p.in_buf = {frame.data(), 0, (uint32_t)frame.size()};
        p.img_size = {kFrameW, kFrameW, kFrameH};
        p.ped_rotate = KORA_ROTATE_NONE;
        return p;
    }
    // The work of the task called directly: resize into the network's input,
    // forward, decode.  Returns the number of results.
    unsigned direct() {
        KORA_BUFFER in;
        KORA_IMG_SIZE g;
        if (network_get_input_desc(kOdNet, &g) != 0 || network_get_input(kOdNet, &in) != 0)
            return ~0u;
        KORA_IMAGE src = {frame.data(), kFrameW, kFrameW, kFrameH},
                   dst = {in.va, g.stride, g.width, g.height};
        if (img_resize_bl(&src, &dst) != 0) return ~0u;
        kora_flush_cache(in.va, in.size);
        KORA_BUFFER out = {(uint8_t *)results, 0, sizeof results};
        if (network_forward(kOdNet, &in, &out) != 0) return ~0u;
        return out.size / sizeof(YOLO_RESULT);
    }
} * g_od;

float clamp01(float v) { return std::min(1.f, std::max(0.f, v)); }

// Both sides find the same objects: the task's results are the direct
// results above the threshold, with class codes from the map and boxes
// clamped (none of these boxes overlaps another of class code 1).
void check_od() {
    KORA_OD_PARAM p = g_od->param();
    BENCH_REQUIRE(kora_proc_task(KORA_TASK_OD, &p) == 0, "object detection task failed");
    const unsigned n = g_od->direct();
    BENCH_REQUIRE(n != ~0u, "direct object detection failed");
    std::vector<KORA_OBJECT> want;
    for (unsigned k = 0; k < n && g_od->results[k].score >= kThresh; k++) {
        const YOLO_RESULT &r = g_od->results[k];
        want.push_back(
            KORA_OBJECT{{clamp01(r.xmin), clamp01(r.ymin), clamp01(r.xmax), clamp01(r.ymax)},
                        r.score,
                        kCode[(int)r.cls],
                        1});
    }
    BENCH_REQUIRE(want.size() >= 8, "only %zu detections: the model is not what it should be",
                  want.size());
    BENCH_REQUIRE(p.object_num == want.size(), "the task found %u objects, the direct run %zu",
                  (unsigned)p.object_num, want.size());
    for (size_t k = 0; k < want.size(); k++) {
        const KORA_OBJECT &a = p.objects[k], &b = want[k];
        BENCH_REQUIRE(memcmp(&a.box, &b.box, sizeof a.box) == 0 && a.score == b.score &&
                          a.cls == b.cls && a.valid == 1,
                      "object %zu differs", k);
    }
}

// The floor's work on a server thread: one request at a time through a
// mutex, a condition variable and a semaphore, with no checks, no queue and
// no result mapping.
bench::Handoff<unsigned> g_handoff([] { return g_od->direct(); });

enum class Side { Ours, Direct, Thread };

void od_row(benchmark::State &state, Side side, bool cold) {
    switch (side) {
    case Side::Ours:
        state.SetLabel(
            "kora_proc_task(KORA_TASK_OD): check, queue, worker thread: resize into the shared "
            "input, forward, decode, class map, clamp, overlap pass");
        break;
    case Side::Direct:
        state.SetLabel(
            "this thread: img_resize_bl into the shared input, flush, network_forward (decode); no "
            "check, queue, hand-off or result mapping");
        break;
    case Side::Thread:
        state.SetLabel(
            "the direct work on a second thread, handed over through a mutex, a condition variable "
            "and a semaphore");
        break;
    }
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            bench::evict_caches();
            state.ResumeTiming();
        }
        bool ok;
        if (side == Side::Ours) {
            KORA_OD_PARAM p = g_od->param();
            ok = kora_proc_task(KORA_TASK_OD, &p) == 0;
        } else {
            ok = (side == Side::Direct ? g_od->direct() : g_handoff.run()) != ~0u;
        }
        if (!ok) state.SkipWithError("object detection failed");
    }
}

#define OD_ROWS(side, name)                                   \
    BENCHMARK_CAPTURE(od_row, name##_warm, side, false)       \
        ->Name("od_task_1920x1080_to_640x384/" #name "/warm") \
        ->UseRealTime();                                      \
    BENCHMARK_CAPTURE(od_row, name##_cold, side, true)        \
        ->Name("od_task_1920x1080_to_640x384/" #name "/cold") \
        ->UseRealTime()                                       \
        ->MinTime(0.05) /* each iteration also evicts the caches, untimed */
OD_ROWS(Side::Ours, ours);
OD_ROWS(Side::Direct, direct);
OD_ROWS(Side::Thread, thread);

}  // namespace

int main(int argc, char **argv) {
    tessa_set_msg_sink(quiet, nullptr);
    std::unique_ptr<test_support::TempDir> root;  // unless the caller gave one
    if (!getenv("KORA_MODEL_ROOT")) {
        root.reset(new test_support::TempDir("bench_tasks"));
        if (!root->ok()) return 1;
        setenv("KORA_MODEL_ROOT", root->path().c_str(), 1);
    }
    int rc = 1;
    OdModel model;
    g_od = new OdCase;
    KORA_LOAD_PARAM load = {kOdNet, 0, 0};
    if (model.install() == 0 &&
        kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD) | KORA_TASK_FLAG(KORA_TASK_OD)) == 0) {
        if (kora_proc_task(KORA_TASK_LOAD, &load) == 0) {
            check_od();
            if (!g_handoff.start()) return 1;
            rc = bench::run(
                argc, argv,
                "Object detection of one 1920x1080 NV12 frame (in ordinary memory) with a 640x384 "
                "YOLOV5 detector of 12 classes whose outputs are constant tensors (the accelerator "
                "stand-in copies them), 12 detections; results checked equal between the two sides "
                "before timing. \"ours\" goes through the engine (caller thread to worker and "
                "back), \"direct\" is the floor: the same resize, forward and decode on the "
                "calling thread; \"thread\" does that work on a second thread through a bare "
                "hand-off, so that ours / thread is what the engine itself costs.");
            g_handoff.finish();
        } else {
            fprintf(stderr, "bench_tasks: cannot load the detector\n");
        }
        kora_ctx_deinit();
    }
    delete g_od;
    return rc;
}
