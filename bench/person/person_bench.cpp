// Person re-identification with attributes for five persons of a 1920 x
// 1080 frame, through the engine, against the same primitives and forwards
// called directly (the floor).
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "kora/tasks/pr_rules.h"
#include "npusim.h"
#include "support/bench_support.h"
#include "tests/support/temp_dir.h"
#include "tessa.h"

namespace {

constexpr unsigned kNet = kora::net::kPersonReid;
constexpr uint32_t kW = 1920, kH = 1080, kNetW = 128, kNetH = 256;
constexpr uint32_t kOutputs = KORA_PR_OUTPUT_BYTES / 4;
constexpr unsigned kPersons = 5;
// Person boxes in pixels: x, y, width, height (scale ratios that are not
// integers, as detections give them).
constexpr uint32_t kBoxes[kPersons][4] = {{100, 300, 210, 520},
                                          {500, 200, 178, 466},
                                          {900, 350, 262, 610},
                                          {1300, 100, 150, 404},
                                          {1600, 450, 230, 562}};
constexpr float kFeatureTol = 1e-6f;

void quiet(int, const char *, int, const char *, void *) {}

// The network's kernel reads its whole input: the 512 feature values are
// the mean luma of its 8 x 8 blocks, outputs 0..36 the mean chroma of 37
// bands of rows, 37 a low truncation score, the rest constants.
int reid_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t, void *) {
    float *o = out[0].data;
    const uint32_t bw = in->width / 8;
    for (uint32_t j = 0; j < KORA_PR_FEATURE_NUM; j++) {
        const uint32_t bx = j % bw, by = j / bw;
        uint32_t sum = 0;
        for (uint32_t r = 0; r < 8; r++)
            for (uint32_t c = 0; c < 8; c++)
                sum += in->data[(size_t)(by * 8 + r) * in->line_ofs + bx * 8 + c];
        o[KORA_PR_FEATURE_INDEX + j] = sum / (64.f * 255.f);
    }
    const uint8_t *uv = in->data + (size_t)in->line_ofs * in->height;
    const uint32_t rows = in->height / 2, band = rows / 37 ? rows / 37 : 1;
    for (uint32_t k = 0; k < 37; k++) {
        uint32_t sum = 0, n = 0;
        for (uint32_t r = k * band; r < (k + 1) * band && r < rows; r++)
            for (uint32_t c = 0; c < in->width; c++, n++) sum += uv[(size_t)r * in->line_ofs + c];
        o[k] = n ? sum / (255.f * n) : 0.f;
    }
    o[KORA_PR_TRUNCATION_INDEX] = 0.0625f;
    for (uint32_t k = KORA_PR_FEATURE_INDEX + KORA_PR_FEATURE_NUM; k < out[0].count; k++)
        o[k] = 0.25f * (k % 3);
    return 0;
}

struct Scene {
    test_support::TempDir root{"kora_bench"};  // the model root
    std::vector<uint8_t> frame;
    KORA_BOX boxes[kPersons];
    std::vector<uint8_t> ours, floor;

    Scene()
        : frame((size_t)kW * kH * 3 / 2),
          ours(kPersons * KORA_PR_OUTPUT_BYTES),
          floor(ours.size()) {
        std::mt19937 rng(7);
        for (auto &b : frame) b = (uint8_t)rng();
        for (unsigned i = 0; i < kPersons; i++)
            boxes[i] = KORA_BOX{(float)kBoxes[i][0] / kW, (float)kBoxes[i][1] / kH,
                                (float)(kBoxes[i][0] + kBoxes[i][2]) / kW,
                                (float)(kBoxes[i][1] + kBoxes[i][3]) / kH};
    }
    KORA_BUFFER frame_buf() { return KORA_BUFFER{frame.data(), 0, (uint32_t)frame.size()}; }
};
Scene *g_scene;

// Model root in a temporary directory, the network written and loaded.
bool setup(Scene &s) {
    if (!s.root.ok()) return false;
    setenv("KORA_MODEL_ROOT", s.root.path().c_str(), 1);
    if (npusim_register_kernel("bench_reid", reid_kernel, nullptr) != 0) return false;
    NPUSIM_LAYER_SPEC layer = {kOutputs, 1, 1, 1, VENDOR_AI_ELEM_INT16, 12, nullptr};
    NPUSIM_MODEL_SPEC model = {kNetW, kNetH, "bench_reid", 1, &layer, 0};
    NPUSIM_DESC_SPEC desc = {};
    desc.input_width = kNetW;
    desc.input_height = kNetH;
    desc.version = 1.0;
    desc.quant = 1;
    desc.type = "MOVENET";
    desc.framework = "CAFFE";
    if (npusim_model_install(nullptr, kora::net::model_path(kNet), &model, &desc) != 0)
        return false;
    if (kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_PR)) != 0) return false;
    KORA_LOAD_PARAM load = {kNet, 0, 0};
    return kora_proc_task(KORA_TASK_LOAD, &load) == 0;
}

void teardown() { kora_ctx_deinit(); }

// Ours: the task as a caller submits it (Queued), or its proc called on the
// caller's thread as the worker calls it (to tell the task's own cost from
// the hand-off to the worker and back).
template <bool Queued>
int run_ours(Scene &s) {
    KORA_BOX boxes[kPersons];
    memcpy(boxes, s.boxes, sizeof boxes);
    KORA_PR_PARAM p = {};
    p.type = TASK_PR_NO_DET;
    p.bbox = boxes;
    p.person_num = kPersons;
    p.in_buf = s.frame_buf();
    p.img_size = KORA_IMG_SIZE{kW, kW, kH};
    p.feature_buf = KORA_BUFFER{s.ours.data(), 0, (uint32_t)s.ours.size()};
    const int r = Queued ? kora_proc_task(KORA_TASK_PR, &p) : task_pr_proc(&p);
    return r == 0 && p.person_num == kPersons ? 0 : -1;
}

// The floor: each person cut into the network's input and run, the feature
// normalised, on the caller's thread, without the queue, the checks, the
// person-slot bookkeeping or the compaction.  The worker is idle between
// tasks; the queue's semaphore and mutexes order its accesses to the
// runtime before and after these.
int run_floor(Scene &s) {
    const KORA_IMAGE frame = {s.frame.data(), kW, kW, kH};
    for (unsigned i = 0; i < kPersons; i++) {
        KORA_BUFFER in;
        if (network_get_input(kNet, &in) != 0) return -1;
        KORA_IMAGE pic = {in.va, kNetW, kNetW, kNetH};
        if (image_crop_and_resize_bl(&frame, &s.boxes[i], &pic) != 0) return -1;
        kora_flush_cache(in.va, in.size);
        uint8_t *rec = s.floor.data() + (size_t)KORA_PR_RECORD_BYTES * i;
        KORA_BUFFER out = {rec, 0, KORA_PR_OUTPUT_BYTES};
        if (network_forward(kNet, &in, &out) != 0) return -1;
        pr_normalise((float *)rec);
        if (pr_truncated(((float *)rec)[KORA_PR_TRUNCATION_INDEX])) return -1;
    }
    return 0;
}

// Both sides once, outputs compared: the records exactly but for the
// normalised features (within kFeatureTol, the floor's normalisation is
// compiled here).
template <bool Queued>
void check_once() {
    Scene &s = *g_scene;
    memset(s.ours.data(), 0, s.ours.size());
    memset(s.floor.data(), 0, s.floor.size());
    BENCH_REQUIRE(run_ours<Queued>(s) == 0, "the task failed");
    BENCH_REQUIRE(run_floor(s) == 0, "the direct calls failed");
    const size_t used = (size_t)KORA_PR_RECORD_BYTES * (kPersons - 1) + KORA_PR_OUTPUT_BYTES;
    const float *a = (const float *)s.ours.data(), *b = (const float *)s.floor.data();
    for (size_t k = 0; k < used / 4; k++) {
        // Record r's tail beyond 6144 bytes is the next record's head, so
        // the float's place in its record is k mod 1536.
        const size_t in_rec = k % KORA_PERSON_FEATURE_NUM;
        const bool feature =
            in_rec >= KORA_PR_FEATURE_INDEX && in_rec < KORA_PR_FEATURE_INDEX + KORA_PR_FEATURE_NUM;
        if (feature) {
            bench::expect_near(&a[k], &b[k], 1, kFeatureTol, "person records (feature)");
        } else if (memcmp(&a[k], &b[k], 4) != 0) {
            bench::fail("person records: float %zu differs (ours %g, direct %g)", k, a[k], b[k]);
        }
    }
    // A sanity check that the comparison compared something: the features
    // of different persons differ.
    BENCH_REQUIRE(
        memcmp(a + KORA_PR_FEATURE_INDEX, a + KORA_PERSON_FEATURE_NUM + KORA_PR_FEATURE_INDEX,
               KORA_PR_FEATURE_NUM * 4) != 0,
        "two persons gave the same feature");
}

template <int (*Run)(Scene &), bool Cold>
void BM_side(benchmark::State &st) {
    Scene &s = *g_scene;
    for (auto _ : st) {
        if (Cold) {
            st.PauseTiming();
            bench::evict_caches();
            st.ResumeTiming();
        }
        if (Run(s) != 0) {
            st.SkipWithError("run failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed((int64_t)st.iterations() * kPersons);
    st.SetLabel(
        Run == run_ours<true> ? "kora_proc_task(KORA_TASK_PR, TASK_PR_NO_DET): check, queue, the "
                                "worker cuts each person into the network input, forward, "
                                "normalise, truncation test, compaction; back to the caller"
        : Run == run_ours<false>
            ? "task_pr_proc(TASK_PR_NO_DET) on the caller's thread: the same without the queue"
            : "per person: image_crop_and_resize_bl into the network input, network_forward, "
              "normalise, truncation test; on the caller's thread");
}

#define PERSON_ROWS(name, ours)                                                            \
    BENCHMARK(BM_side<ours, false>)->Name(name "/ours/warm")->UseRealTime();               \
    BENCHMARK(BM_side<run_floor, false>)->Name(name "/direct/warm")->UseRealTime();        \
    BENCHMARK(BM_side<ours, true>)->Name(name "/ours/cold")->UseRealTime()->MinTime(0.05); \
    BENCHMARK(BM_side<run_floor, true>)->Name(name "/direct/cold")->UseRealTime()->MinTime(0.05)

// Cold rows evict the caches (several times the last-level cache) before
// every iteration, which takes far longer than the iteration: fewer of them.
PERSON_ROWS("pr_attr_5_persons_1080p", run_ours<true>);
PERSON_ROWS("pr_attr_5_persons_1080p_proc_only", run_ours<false>);

}  // namespace

int main(int argc, char **argv) {
    tessa_set_msg_sink(quiet, nullptr);
    g_scene = new Scene;
    if (!setup(*g_scene)) {
        fprintf(stderr, "could not set up the re-identification network\n");
        delete g_scene;
        return 1;
    }
    check_once<true>();
    check_once<false>();
    const int r = bench::run(
        argc, argv,
        "A 1920 x 1080 NV12 frame of random bytes with five person boxes of 150 x 404 to 262 x 610 "
        "pixels; the re-identification network (128 x 256 input, 1568 int16 outputs) is the "
        "accelerator stand-in running a kernel that reads its whole input. Both sides run the same "
        "crops and forwards; ours adds the engine's queue hand-off to the worker thread, the "
        "record checks and the compaction.");
    teardown();
    delete g_scene;
    return r;
}
