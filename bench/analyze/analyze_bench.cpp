// The analyze tool's time per 1920 x 1080 frame (object detection and face
// detection with landmarks through libkora's tasks) with the classical
// reference kernels against the classical detectors called alone on the
// same frame, with the neural kernels against the classical ones, and with
// the neural kernels against the neural networks called alone.
//
// Both sides start from the same NV12 frame: the astronaut (scikit-image)
// scaled to 1080 x 1080 on the left, OpenCV's basketball sample scaled to
// 840 x 630 on the right (three people, two faces).  Before timing, every
// object and face the tool reports must be one the detectors found alone
// (same class, IoU >= 0.9, face points within 3 pixels), and every
// detection above the score threshold must be reported unless non-maximum
// suppression removed it (overlap >= 0.45 with a better one of its class).
// The neural rows check the same way against the neural networks called
// alone.  They alternate the frame and its mirror image from one iteration
// to the next, as video does, so that no network can answer from the last
// frame's results (networks 0 and 11 share the faces of one input, on both
// sides).
#include <math.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analyze.h"
#include "kora/core/kora.h"
#include "refkernels.h"
#include "support/bench_support.h"

namespace {

const char *const kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const char *const kBasketball = "/usr/share/doc/opencv-doc/examples/data/basketball1.png";
constexpr float kThresh = 0.6f;

analyze::Frame g_frame, g_mirror;
analyze::Pipeline g_pipe;
int g_set = -1;                // the kernel set g_pipe runs
std::string g_neural_root;     // a model root holding the neural pack
std::vector<uint8_t> g_small;  // the detectors' input: the frame resized to 1280 x 720

bool exists(const char *p) {
    struct stat st;
    return stat(p, &st) == 0;
}

float iou(const float a[4], const float b[4]) {
    const float iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    const float ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    if (iw <= 0 || ih <= 0) return 0;
    const float i = iw * ih;
    return i / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - i);
}

// One kernel set's detectors alone: the frame resized to their input size
// (the same resize the tasks use), what network 0 runs (persons and faces),
// then what network 11 runs (the faces with their points).  The classical
// set is refk_detect (HOG people, dlib faces), the neural one
// refk_neural_detect (NanoDet, BlazeFace with Face Mesh's points).
struct Alone {
    std::vector<REFK_DET> objects, faces;
};
using DetectFn = int (*)(const uint8_t *, uint32_t, uint32_t, uint32_t, int, REFK_DET *, int);
Alone alone(const analyze::Frame &f, DetectFn detect, const char *name) {
    const KORA_IMG_SIZE src = {f.width, f.width, f.height};
    const KORA_IMG_SIZE dst = {REFK_DET_WIDTH, REFK_DET_WIDTH, REFK_DET_HEIGHT};
    g_small.resize((size_t)REFK_DET_WIDTH * REFK_DET_HEIGHT * 3 / 2);
    BENCH_REQUIRE(kora_img_resize_bl(f.nv12.data(), &src, g_small.data(), &dst) == 0,
                  "resize failed");
    Alone a;
    REFK_DET d[64];
    int n = detect(g_small.data(), REFK_DET_WIDTH, REFK_DET_HEIGHT, REFK_DET_WIDTH,
                   REFK_DETECT_PEOPLE | REFK_DETECT_FACES, d, 64);
    BENCH_REQUIRE(n >= 0, "%s failed (%d)", name, n);
    a.objects.assign(d, d + n);
    n = detect(g_small.data(), REFK_DET_WIDTH, REFK_DET_HEIGHT, REFK_DET_WIDTH, REFK_DETECT_FACES,
               d, 64);
    BENCH_REQUIRE(n >= 0, "%s failed (%d)", name, n);
    a.faces.assign(d, d + n);
    return a;
}
Alone detectors_alone(const analyze::Frame &f) { return alone(f, refk_detect, "refk_detect"); }
Alone networks_alone(const analyze::Frame &f) {
    return alone(f, refk_neural_detect, "refk_neural_detect");
}

// The engine with the pack of one kernel set (a descriptor, once read,
// stays for the engine's life, so a set change starts a new engine).
void use_set(int set) {
    if (g_set == set) return;
    g_pipe.stop();
    analyze::Tasks t;
    t.od = t.fd = true;
    std::string why;
    analyze::KernelChoice k;
    if (set == REFK_SET_NEURAL) {
        k.set = analyze::KernelSet::neural;
        k.root = g_neural_root;
        k.folder = g_neural_root + REFK_PACK_MODEL_DIR;
    }
    BENCH_REQUIRE(g_pipe.start(t, k, false, why), "engine: %s", why.c_str());
    g_set = set;
}

// A detection of the detectors' input in pixels of the frame.
void to_frame(const REFK_DET &d, float out[4]) {
    const float sx = (float)g_frame.width / REFK_DET_WIDTH,
                sy = (float)g_frame.height / REFK_DET_HEIGHT;
    out[0] = d.x0 * sx;
    out[1] = d.y0 * sy;
    out[2] = d.x1 * sx;
    out[3] = d.y1 * sy;
}

// Class codes of the detector's model classes (both packs' class maps).
int code_of(int cls) {
    static const int codes[5] = {0, 2, 1, 1, 1};
    return cls >= 0 && cls < 5 ? codes[cls] : -1;
}

// What the tool reports must be what the detectors found (see the top).
void check(const analyze::FrameResult &r, const Alone &a, float thresh) {
    BENCH_REQUIRE(r.errors.empty(), "a task failed: %s", r.errors[0].c_str());
    BENCH_REQUIRE(!r.objects.empty() && !r.faces.empty(), "nothing found on the frame");
    for (const analyze::Object &o : r.objects) {
        bool found = false;
        for (const REFK_DET &d : a.objects) {
            float b[4];
            to_frame(d, b);
            found |= code_of(d.cls) == o.cls && iou(b, o.box) >= 0.9f &&
                     fabsf(d.score - o.score) < 0.01f;
        }
        BENCH_REQUIRE(found, "object of class %d at %.0f,%.0f not among the detectors' own", o.cls,
                      o.box[0], o.box[1]);
    }
    for (size_t k = 0; k < a.objects.size(); k++) {
        const REFK_DET &d = a.objects[k];
        if (d.score < thresh) continue;
        float b[4];
        to_frame(d, b);
        bool reported = false, suppressed = false;
        for (const analyze::Object &o : r.objects)
            reported |= o.cls == code_of(d.cls) && iou(b, o.box) >= 0.9f;
        for (size_t j = 0; j < a.objects.size(); j++) {
            float c[4];
            to_frame(a.objects[j], c);
            // Same class, or two vehicle classes (the task thins code 1 across them).
            const bool rival = a.objects[j].cls == d.cls ||
                               (code_of(a.objects[j].cls) == 1 && code_of(d.cls) == 1);
            suppressed |= j != k && rival && a.objects[j].score > d.score && iou(b, c) >= 0.45f;
        }
        BENCH_REQUIRE(reported || suppressed, "detection of class %d at %.0f,%.0f not reported",
                      d.cls, b[0], b[1]);
    }
    size_t above = 0;
    for (const REFK_DET &d : a.faces) above += d.score >= thresh;
    BENCH_REQUIRE(r.faces.size() == above, "tool reports %zu faces, the detector %zu",
                  r.faces.size(), above);
    for (size_t k = 0; k < above; k++) {
        float b[4];
        to_frame(a.faces[k], b);
        BENCH_REQUIRE(iou(b, r.faces[k].box) >= 0.9f, "face %zu box differs", k);
        for (int j = 0; j < 5; j++) {
            const float x = a.faces[k].points[j][0] * g_frame.width / REFK_DET_WIDTH;
            const float y = a.faces[k].points[j][1] * g_frame.height / REFK_DET_HEIGHT;
            BENCH_REQUIRE(hypotf(x - r.faces[k].points[j][0], y - r.faces[k].points[j][1]) <= 3,
                          "face %zu point %d differs", k, j);
        }
    }
}

void BM_tool(benchmark::State &state) {
    use_set(REFK_SET_CLASSICAL);
    for (auto _ : state) {
        analyze::FrameResult r = g_pipe.run(g_frame, kThresh, kThresh);
        benchmark::DoNotOptimize(r.objects.data());
    }
    state.SetLabel(
        "kora_proc_task: object detection (network 0) and face detection with landmarks and head "
        "pose (network 11), each fitting the frame, forward, decoding, filtering");
}

void BM_alone(benchmark::State &state) {
    use_set(REFK_SET_CLASSICAL);  // the classical detectors are read with their pack's engine
    for (auto _ : state) {
        Alone a = detectors_alone(g_frame);
        benchmark::DoNotOptimize(a.objects.data());
    }
    state.SetLabel(
        "one resize to 1280x720, then HOG people + dlib faces and shapes, dlib faces and shapes "
        "again, called directly");
}

// The neural rows: the frame and its mirror in turn (see the top).  The
// engine row also calls the networks alone, call by call in turn with its
// own, on the other picture (so that neither answers from the other's
// faces), and reports the ratio of the two sides' times as the counter
// paired_ratio_networks_alone: on a shared machine both sides then see the
// same moments of its load.  The row's time is the engine's alone.
void BM_neural_tool(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    use_set(REFK_SET_NEURAL);
    long n = 0;
    double engine_s = 0, alone_s = 0;
    for (auto _ : state) {
        // Even iterations: the engine on the frame, then the networks on
        // the mirror; odd ones: the networks on the frame, then the engine
        // on the mirror.  Each call follows one on the other picture.
        const bool even = (n++ & 1) == 0;
        double engine = 0;
        for (int side = 0; side < 2; side++) {
            const bool engine_turn = (side == 0) == even;
            const analyze::Frame &f = side == 0 ? g_frame : g_mirror;
            const auto t0 = Clock::now();
            if (engine_turn) {
                analyze::FrameResult r = g_pipe.run(f, REFK_NEURAL_SCORE, REFK_NEURAL_SCORE);
                benchmark::DoNotOptimize(r.objects.data());
            } else {
                Alone a = networks_alone(f);
                benchmark::DoNotOptimize(a.objects.data());
            }
            const double t = std::chrono::duration<double>(Clock::now() - t0).count();
            (engine_turn ? engine : alone_s) += t;
        }
        engine_s += engine;
        state.SetIterationTime(engine);
    }
    state.counters["paired_ratio_networks_alone"] = alone_s / engine_s;
    state.SetLabel(
        "kora_proc_task with the neural kernels: object detection (network 0: NanoDet-m, the "
        "faces) and face detection (network 11: BlazeFace, Face Mesh per face), each fitting the "
        "frame, NV12 to BGR, forward, encoding into the layers, quantising, decoding, filtering");
}

void BM_classical_tool(benchmark::State &state) {
    use_set(REFK_SET_CLASSICAL);
    long n = 0;
    for (auto _ : state) {
        analyze::FrameResult r = g_pipe.run(n++ & 1 ? g_mirror : g_frame, kThresh, kThresh);
        benchmark::DoNotOptimize(r.objects.data());
    }
    state.SetLabel(
        "the same tasks with the classical kernels (HOG people, dlib faces and shapes); their "
        "results differ by design, each set is checked against its own detectors alone");
}

void BM_networks_alone(benchmark::State &state) {
    use_set(REFK_SET_NEURAL);  // the networks are read once; the engine only holds them
    long n = 0;
    for (auto _ : state) {
        Alone a = networks_alone(n++ & 1 ? g_mirror : g_frame);
        benchmark::DoNotOptimize(a.objects.data());
    }
    state.SetLabel(
        "one resize to 1280x720, then refk_neural_detect: NanoDet-m and the faces (BlazeFace, Face "
        "Mesh), then the faces again (kept from the same input), called directly");
}

}  // namespace

int main(int argc, char **argv) {
    if (!exists(kAstronaut) || !exists(kBasketball)) {
        fprintf(stderr,
                "bench_analyze: photographs missing (scripts/install-deps.sh analyze test)\n");
        return 77;
    }
    cv::setNumThreads(1);  // both sides single-threaded
    cv::Mat canvas(1080, 1920, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::Mat a = cv::imread(kAstronaut), b = cv::imread(kBasketball), as, bs;
    cv::resize(a, as, cv::Size(1080, 1080), 0, 0, cv::INTER_LINEAR);
    cv::resize(b, bs, cv::Size(840, 630), 0, 0, cv::INTER_LINEAR);
    as.copyTo(canvas(cv::Rect(0, 0, 1080, 1080)));
    bs.copyTo(canvas(cv::Rect(1080, 225, 840, 630)));
    std::string why;
    BENCH_REQUIRE(analyze::frame_from_bgr(canvas, g_frame, why), "frame: %s", why.c_str());
    BENCH_REQUIRE(g_frame.width == 1920 && g_frame.height == 1080, "frame is %ux%u", g_frame.width,
                  g_frame.height);
    cv::Mat mirrored;
    cv::flip(canvas, mirrored, 1);
    BENCH_REQUIRE(analyze::frame_from_bgr(mirrored, g_mirror, why), "frame: %s", why.c_str());
    use_set(REFK_SET_CLASSICAL);
    check(g_pipe.run(g_frame, kThresh, kThresh), detectors_alone(g_frame), kThresh);

    // The neural pack, from the model folder (scripts/install-models.sh).
    char folder[4096];
    const char *missing = nullptr;
    const bool neural = refk_model_folder(nullptr, folder, sizeof folder) == REFK_OK &&
                        refk_models_present(folder, &missing) == REFK_OK;
    if (!neural)
        fprintf(stderr,
                "bench_analyze: neural models missing (%s; scripts/install-models.sh): neural rows "
                "left out\n",
                missing ? missing : "no model folder");
    if (neural) {
        char tmpl[] = "/tmp/bench_analyze.XXXXXX";
        BENCH_REQUIRE(mkdtemp(tmpl) != nullptr, "no temporary model root");
        g_neural_root = tmpl;
        BENCH_REQUIRE(
            refk_install_pack_set(g_neural_root.c_str(), REFK_SET_NEURAL, folder) == REFK_OK,
            "cannot install the neural pack");
        use_set(REFK_SET_NEURAL);
        for (const analyze::Frame *f : {&g_frame, &g_mirror})
            check(g_pipe.run(*f, REFK_NEURAL_SCORE, REFK_NEURAL_SCORE), networks_alone(*f),
                  REFK_NEURAL_SCORE);
    }

    benchmark::AddCustomContext(
        "about",
        "one 1920x1080 NV12 frame made of two photographs, the astronaut and OpenCV's basketball "
        "sample (the classical kernels find one person and one face on it, the neural kernels two "
        "of each), and, in the neural rows, its mirror image in turn; reference kernels on the "
        "accelerator stand-in, single-threaded");
    benchmark::RegisterBenchmark("frame_1920x1080_od_fd/ours", BM_tool)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("frame_1920x1080_od_fd/detectors_alone", BM_alone)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (neural) {
        benchmark::RegisterBenchmark("frame_1920x1080_od_fd_neural/ours", BM_neural_tool)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
        benchmark::RegisterBenchmark("frame_1920x1080_od_fd_neural/classical_kernels",
                                     BM_classical_tool)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("frame_1920x1080_od_fd_neural/networks_alone",
                                     BM_networks_alone)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_pipe.stop();
    if (!g_neural_root.empty()) {
        const std::string rm = "rm -rf '" + g_neural_root + "'";
        if (system(rm.c_str()) != 0)
            fprintf(stderr, "bench_analyze: cannot remove %s\n", g_neural_root.c_str());
    }
    return 0;
}
