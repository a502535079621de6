// Face detection with landmarks and packed aligned face images, through the
// engine (kora_proc_task), against the same primitives called directly: the
// floor of what the task can cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <random>
#include <string>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "kora/geometry/align_internal.h"
#include "npusim.h"
#include "support/bench_support.h"
#include "tests/support/temp_dir.h"
#include "tessa.h"

namespace {

// One index names the detector on both sides: setup installs and loads the model under it, the
// task gets it as net_id, and run_floor passes it to the network calls, so the two always run the
// same network.
constexpr unsigned kDet = kora::net::kFaceDetection;
const char *const kDetPath = kora::net::model_path(kDet);
constexpr uint32_t kW = 1920, kH = 1080, kNetW = 640, kNetH = 384, kFaces = 5, kOut = 112;
constexpr uint32_t kRecords = 50;
// Bytes of one face image at 3/2 bytes per pixel: 112 x 112 = 12544 of luma and 6272 of chroma,
// 18816 in all. Image i starts at i * kSlot.
constexpr size_t kSlot = size_t(kOut) * kOut * 3 / 2;

void quiet(int, const char *, int, const char *, void *) {}

// Five faces of 150 to 270 pixels across the frame, each with its
// landmarks turned a little; the records after them score 0.  The kernel
// reads the frame it is given (a checksum of a row through each face goes
// into the face's score), as a real detector would read every pixel once.
int detector(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t, void *) {
    // A record is 15 floats: the box corners at 0 to 3, the score at 4, then five x, y landmark
    // pairs at 5 to 14. Coordinates are fractions of the frame, so they hold at any input size.
    for (uint32_t i = 0; i < kFaces; ++i) {
        float *r = out[0].data + i * 15;
        const float x0 = 0.06f + 0.18f * float(i), y0 = 0.15f + 0.1f * float(i % 3);
        // The factor 16/9 makes the box square in frame pixels: face 0 has w = 0.08, or 153.6 of
        // 1920, and h = 0.1422, or 153.6 of 1080.
        const float w = 0.08f + 0.015f * float(i), h = w * 16.0f / 9.0f;
        r[0] = x0;
        r[1] = y0;
        r[2] = x0 + w;
        r[3] = y0 + h;
        const uint8_t *row =
            in->data + size_t(uint32_t((y0 + 0.5f * h) * float(in->height))) * in->line_ofs;
        uint32_t sum = 0;
        for (uint32_t x = uint32_t(x0 * float(in->width));
             x < uint32_t((x0 + w) * float(in->width)); ++x)
            sum += row[x];
        // The checksum adds at most 0.006, less than the 0.05 between neighbours, so the scores
        // stay in falling order. The lowest, face 4, is at least 0.75 and clears the 0.5 threshold
        // of task_param.
        r[4] = 0.95f - 0.05f * float(i) + float(sum % 7) * 1e-3f;
        const float lm[5][2] = {
            {0.3f, 0.42f}, {0.7f, 0.38f}, {0.5f, 0.6f}, {0.36f, 0.8f}, {0.66f, 0.78f}};
        for (int j = 0; j < 5; ++j) {
            // Landmarks are placed as fractions of the box: for face 0, point 0 is at x = 0.06 +
            // 0.08 * 0.3 = 0.084 of the frame width.
            r[5 + 2 * j] = x0 + w * lm[j][0];
            r[6 + 2 * j] = y0 + h * lm[j][1];
        }
    }
    return 0;
}

// Input and outputs shared by every benchmark of the file. The task writes objects, boxes, faces
// and images; run_floor writes out and the f_ members. The two sets must stay apart, because
// check_once compares them after both sides have run.
struct Scene {
    test_support::TempDir root{"bench_face"};  // the model root
    std::vector<uint8_t> frame;
    std::vector<KORA_OBJECT> objects = std::vector<KORA_OBJECT>(kFaces);
    std::vector<KORA_BOX> boxes = std::vector<KORA_BOX>(kFaces);
    std::vector<KORA_FACE_INFO> faces = std::vector<KORA_FACE_INFO>(kFaces);
    std::vector<uint8_t> images = std::vector<uint8_t>(kFaces * kSlot);
    // The floor's outputs.
    std::vector<float> out = std::vector<float>(kRecords * 15);
    std::vector<KORA_BOX> f_boxes = std::vector<KORA_BOX>(kFaces);
    std::vector<KORA_FACE_INFO> f_faces = std::vector<KORA_FACE_INFO>(kFaces);
    std::vector<uint8_t> f_images = std::vector<uint8_t>(kFaces * kSlot);

    Scene() : frame(size_t(kW) * kH * 3 / 2) {
        // The fixed seed gives the same bytes on every run, and with them the same checksums,
        // scores and face images.
        std::mt19937 rng(5);
        for (auto &b : frame) b = uint8_t(rng());
    }
};
// Benchmark functions receive only their State, so the scene is reached through this pointer.
// setup creates it before any benchmark runs and teardown deletes it after the last.
Scene *g_scene;

// Filled afresh for each call, because face_num is both input and output: it goes in as the room
// for five faces and is read back as the number found.
KORA_FD_LM_PARAM task_param(Scene &s) {
    KORA_FD_LM_PARAM p;
    memset(&p, 0, sizeof p);
    p.net_id = kDet;
    p.objects = s.objects.data();
    p.object_num = kFaces;
    p.boxes = s.boxes.data();
    p.faces = s.faces.data();
    p.score_thresh = 0.5f;
    p.face_num = kFaces;
    p.det_buf = KORA_BUFFER{s.frame.data(), 0, uint32_t(s.frame.size())};
    p.det_size = KORA_IMG_SIZE{kW, kW, kH};
    // Detection and face cropping read the same full-size frame, as run_floor does with its single
    // source image.
    p.frame_buf = p.det_buf;
    p.frame_size = p.det_size;
    p.face_img_buf = KORA_BUFFER{s.images.data(), 0, uint32_t(s.images.size())};
    p.face_img_size = KORA_IMG_SIZE{kOut, kOut, kOut};
    // run_floor computes the pose and the aligned image of each face, so the task is asked for
    // both; check_once compares them.
    p.head_pose = 1;
    p.face_correct = 1;
    return p;
}

int run_task(Scene &s) {
    KORA_FD_LM_PARAM p = task_param(s);
    const int r = kora_proc_task(KORA_TASK_FD_LM, &p);
    // A run that finds fewer than five faces does less work and would look faster, so it counts as
    // a failure even when the call returns 0.
    return r == 0 && p.face_num == kFaces ? 0 : -1;
}

// The task's proc called on the benchmark's thread (the worker is idle):
// the task's own work without the hand-off to the worker.
int run_proc(Scene &s) {
    KORA_FD_LM_PARAM p = task_param(s);
    const int r = task_fd_lm_proc(&p);
    return r == 0 && p.face_num == kFaces ? 0 : -1;
}

// The same work with no queue, no checks and no logging: fit the frame,
// run the network, and per face the landmarks, the pose and the alignment.
int run_floor(Scene &s) {
    KORA_IMG_SIZE g;
    KORA_BUFFER in;
    if (network_get_input_desc(kDet, &g) != 0 || network_get_input(kDet, &in) != 0) return -1;
    // dst is a view of the network's own input buffer, so the resize writes straight into it with
    // no copy in between.
    KORA_IMAGE src{s.frame.data(), kW, kW, kH}, dst{in.va, g.stride, g.width, g.height};
    if (img_resize_bl(&src, &dst) != 0) return -1;
    // Must come after the resize and before the forward, so that the pixels just written by the
    // CPU are in memory when the network reads them.
    kora_flush_cache(in.va, in.size);
    KORA_BUFFER o{(uint8_t *)s.out.data(), 0, uint32_t(s.out.size() * 4)};
    if (network_forward(kDet, &in, &o) != 0) return -1;
    // The target points depend only on the 112 x 112 output size, so they are computed once for
    // all five faces.
    KORA_POINT_U16 tpl[5];
    fcr_template_to_points(fd_lm_dst_norm, kOut, kOut, tpl);
    for (uint32_t i = 0; i < kFaces; ++i) {
        // The first five records are taken as they are, with no threshold or sorting. This relies
        // on detector writing its faces there, in order.
        const float *r = &s.out[i * 15];
        KORA_FACE_INFO &f = s.f_faces[i];
        for (int j = 0; j < 5; ++j) {
            // The fraction becomes a pixel by truncation, not rounding. check_once compares
            // landmarks byte for byte, so a change of rounding here would make it fail.
            f.landmarks[j].x = uint16_t(uint32_t(float(kW) * r[5 + 2 * j]));
            f.landmarks[j].y = uint16_t(uint32_t(float(kH) * r[6 + 2 * j]));
        }
        s.f_boxes[i] = KORA_BOX{r[0], r[1], r[2], r[3]};
        float a[3];
        if (hp_estimate_head_pose(f.landmarks, kW, a) != 0) return -1;
        // The estimator returns pitch, yaw and roll in that order, with the pitch offset by 90:
        // a[0] = 90 gives a pitch of 0.
        f.yaw = a[1];
        f.pitch = a[0] - 90.0f;
        f.roll = a[2];
        KORA_IMAGE img{s.f_images.data() + i * kSlot, kOut, kOut, kOut};
        // The face is sampled from the 1920 x 1080 frame, not from the reduced network input,
        // which is why the landmarks are in frame pixels.
        if (fcr_face_correction(&src, &img, f.landmarks, tpl) != 0) return -1;
    }
    return 0;
}

// Before timing: both sides succeed and agree on every output byte.
void check_once() {
    // Every benchmark function enters here, and the library may call each one several times while
    // it settles the iteration count; the flag limits the comparison to the first entry.
    static bool done = false;
    if (done) return;
    Scene &s = *g_scene;
    BENCH_REQUIRE(run_task(s) == 0, "the task failed");
    BENCH_REQUIRE(run_floor(s) == 0, "the floor failed");
    // The direct proc call writes the same outputs as the queued task.
    std::vector<uint8_t> queued = s.images;
    // run_proc writes into the same members as run_task, so the queued results must be copied
    // before it runs, or they would be compared with themselves.
    std::vector<KORA_FACE_INFO> queued_faces = s.faces;
    BENCH_REQUIRE(run_proc(s) == 0, "the direct proc failed");
    bench::expect_equal(s.images, queued, "face images of the direct proc");
    BENCH_REQUIRE(memcmp(s.faces.data(), queued_faces.data(), kFaces * sizeof(KORA_FACE_INFO)) == 0,
                  "face records of the direct proc");
    bench::expect_equal(s.images, s.f_images, "face images");
    for (uint32_t i = 0; i < kFaces; ++i) {
        BENCH_REQUIRE(memcmp(&s.boxes[i], &s.f_boxes[i], sizeof(KORA_BOX)) == 0, "box %u", i);
        // 20 bytes are five points of two 16-bit coordinates. Against the floor only landmarks and
        // angles of the record are compared, as run_floor fills nothing else in it.
        BENCH_REQUIRE(memcmp(s.faces[i].landmarks, s.f_faces[i].landmarks, 20) == 0, "landmarks %u",
                      i);
        BENCH_REQUIRE(s.faces[i].yaw == s.f_faces[i].yaw &&
                          s.faces[i].pitch == s.f_faces[i].pitch &&
                          s.faces[i].roll == s.f_faces[i].roll,
                      "angles %u", i);
    }
    done = true;
}

// Cold rows: the frame and every output leave the caches before each
// iteration.  The last-level cache of a shared server is too large to evict
// by writing over it each time, so on x86 the lines are flushed directly.
void flush(const void *p, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
    const char *c = static_cast<const char *>(p);
    for (size_t i = 0; i < n; i += 64) _mm_clflush(c + i);
    // The fence makes the flushes complete before the function returns, so none of them spills
    // into the timed part.
    _mm_mfence();
#else
    (void)p;
    (void)n;
    bench::evict_caches();
#endif
}

// Both image sets are flushed whichever side is about to run, so the preparation is the same for
// the task, its proc and the primitives.
void make_cold(Scene &s) {
    flush(s.frame.data(), s.frame.size());
    flush(s.images.data(), s.images.size());
    flush(s.f_images.data(), s.f_images.size());
}

template <int (*Run)(Scene &)>
void side(benchmark::State &st, bool cold, const char *label) {
    check_once();
    Scene &s = *g_scene;
    for (auto _ : st) {
        if (cold) {
            // The flush walks several megabytes line by line, so the clock is stopped around it.
            st.PauseTiming();
            make_cold(s);
            st.ResumeTiming();
        }
        if (Run(s) != 0) st.SkipWithError("failed");
        // Makes the compiler treat the output buffers as read, so the writes of an iteration
        // cannot be dropped as dead.
        benchmark::ClobberMemory();
    }
    st.SetLabel(label);
}

const char kOurs[] =
    "kora_proc_task(KORA_TASK_FD_LM): check, queue, worker, 5 aligned 112x112 faces + pose";
const char kFloor[] =
    "img_resize_bl + network_forward + 5 x (hp_estimate_head_pose + fcr_face_correction), on the "
    "caller's thread";

const char kProc[] =
    "task_fd_lm_proc called on the benchmark's thread: the task's checks and work, no queue";

void BM_proc_warm(benchmark::State &st) { side<run_proc>(st, false, kProc); }
void BM_proc_cold(benchmark::State &st) { side<run_proc>(st, true, kProc); }
void BM_ours_warm(benchmark::State &st) { side<run_task>(st, false, kOurs); }
void BM_ours_cold(benchmark::State &st) { side<run_task>(st, true, kOurs); }
void BM_floor_warm(benchmark::State &st) { side<run_floor>(st, false, kFloor); }
void BM_floor_cold(benchmark::State &st) { side<run_floor>(st, true, kFloor); }

// Wall time is needed here: the work runs on the engine's worker, and the CPU time of the
// benchmark's own thread would leave it out.
BENCHMARK(BM_ours_warm)
    ->Name("fd_lm_1920x1080_5faces_aligned/ours/warm")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_floor_warm)
    ->Name("fd_lm_1920x1080_5faces_aligned/primitives/warm")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_proc_warm)
    ->Name("fd_lm_proc_1920x1080_5faces_aligned/ours/warm")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// The floor is registered a second time under the fd_lm_proc name, so that each ours row has a
// primitives row with the same prefix to be read against.
BENCHMARK(BM_floor_warm)
    ->Name("fd_lm_proc_1920x1080_5faces_aligned/primitives/warm")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_proc_cold)
    ->Name("fd_lm_proc_1920x1080_5faces_aligned/ours/cold")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_floor_cold)
    ->Name("fd_lm_proc_1920x1080_5faces_aligned/primitives/cold")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ours_cold)
    ->Name("fd_lm_1920x1080_5faces_aligned/ours/cold")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_floor_cold)
    ->Name("fd_lm_1920x1080_5faces_aligned/primitives/cold")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The order matters: the model root is set before the model is installed and loaded, the kernel is
// registered before the model that names it, and the context exists before the load task is sent.
bool setup() {
    g_scene = new Scene;
    if (!g_scene->root.ok()) return false;
    setenv("KORA_MODEL_ROOT", g_scene->root.path().c_str(), 1);
    if (npusim_register_kernel("bench_face_det", detector, nullptr) != 0) return false;
    // 15 values by 50 records: the layout that detector fills and that run_floor's out buffer is
    // sized for. Change them together.
    NPUSIM_LAYER_SPEC layer{15, kRecords, 1, 1, VENDOR_AI_ELEM_INT16, 14, nullptr};
    NPUSIM_MODEL_SPEC model{kNetW, kNetH, "bench_face_det", 1, &layer, 0};
    NPUSIM_DESC_SPEC desc;
    memset(&desc, 0, sizeof desc);
    desc.input_width = int(kNetW);
    desc.input_height = int(kNetH);
    desc.version = 1.0;
    desc.quant = 1;
    desc.type = "RETINAFACE";
    desc.framework = "CAFFE";
    if (npusim_model_install(nullptr, kDetPath, &model, &desc) != 0) return false;
    if (kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD)) != 0) return false;
    KORA_LOAD_PARAM load = {kDet, 0, 0};
    return kora_proc_task(KORA_TASK_LOAD, &load) == 0;
}

// Also runs after a setup that stopped halfway. The engine is shut down first, then the kernel it
// could call is withdrawn, and the scene with the model files goes last.
void teardown() {
    kora_ctx_deinit();
    task_fd_lm_deinit();
    npusim_register_kernel("bench_face_det", nullptr, nullptr);
    delete g_scene;  // and its model root
}

}  // namespace

int main(int argc, char **argv) {
    // Installed before setup, so that messages from loading the model are dropped too and do not
    // mix with the results table.
    tessa_set_msg_sink(quiet, nullptr);
    if (!setup()) {
        fprintf(stderr, "bench_face: setup failed\n");
        teardown();
        return 1;
    }
    const int r =
        bench::run(argc, argv,
                   "A 1920x1080 NV12 frame of random bytes; a stand-in detector at 640x384 that "
                   "reports five faces. ours: the task through the engine's queue and worker "
                   "thread, with its checks; in the fd_lm_proc case the task's proc called on the "
                   "benchmark's thread. primitives: the same calls made directly on the "
                   "benchmark's thread. Outputs (boxes, landmarks, angles, all face image "
                   "bytes) compared exactly before timing.");
    teardown();
    return r;
}
