// The engine's task round trip against a bare thread handoff, and YOLOV5
// output decoding against one plain pass over the same tensor bytes.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <random>
#include <vector>

#include "kora/core/kora.h"
#include "npusim.h"
#include "tessa.h"

namespace {

void quiet(int, const char *, int, const char *, void *) {}

// The trivial task: unloading network 1, which never has a model.
KORA_LOAD_PARAM g_trivial = {1, 0, 0};

void BM_roundtrip_ours(benchmark::State &state) {
    KORA_LOAD_PARAM p = g_trivial;
    for (auto _ : state) {
        // A full ring is refused at once; a caller with work to do retries.
        while (kora_proc_task(KORA_TASK_UNLOAD, &p) != 0) sched_yield();
    }
    state.SetItemsProcessed(state.iterations());
}

// The floor: the same work handed to one server thread through a mutex, a
// condition variable and a semaphore per request, with no checks, no ring
// limit and no logging.
struct Handoff {
    static constexpr int kSlots = 64;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    struct Req {
        void *param;
        int *result;
        sem_t *done;
    } ring[kSlots];
    int head = 0, tail = 0;
    bool stop = false;
    pthread_t thread;

    static void *serve(void *arg) {
        auto *h = (Handoff *)arg;
        pthread_mutex_lock(&h->mutex);
        for (;;) {
            while (h->head == h->tail && !h->stop) pthread_cond_wait(&h->cond, &h->mutex);
            if (h->stop) break;
            Req r = h->ring[h->head];
            h->head = (h->head + 1) % kSlots;
            pthread_mutex_unlock(&h->mutex);
            *r.result = task_unload_check(r.param);
            sem_post(r.done);
            pthread_mutex_lock(&h->mutex);
        }
        pthread_mutex_unlock(&h->mutex);
        return nullptr;
    }
    void start() { pthread_create(&thread, nullptr, serve, this); }
    void finish() {
        pthread_mutex_lock(&mutex);
        stop = true;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&mutex);
        pthread_join(thread, nullptr);
    }
    int run(void *param, sem_t *done) {
        int result = -1;
        pthread_mutex_lock(&mutex);
        ring[tail] = Req{param, &result, done};
        tail = (tail + 1) % kSlots;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&mutex);
        while (sem_wait(done) != 0) {
        }
        return result;
    }
} g_handoff;

void BM_roundtrip_handoff(benchmark::State &state) {
    KORA_LOAD_PARAM p = g_trivial;
    sem_t done;
    sem_init(&done, 0, 0);
    for (auto _ : state) benchmark::DoNotOptimize(g_handoff.run(&p, &done));
    sem_destroy(&done);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_roundtrip_ours)->Name("task_roundtrip/ours")->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_roundtrip_handoff)->Name("task_roundtrip/handoff")->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

// --- YOLOV5 decoding: 640 x 384 input, 80 classes, three int8 layers ---

struct Yolo640 {
    static constexpr int kW = 640, kH = 384, kClasses = 80, kRec = kClasses + 5;
    std::vector<int8_t> q[3];
    std::vector<float> f[3];
    float *layers[3];
    std::vector<YOLO_BOX> cand = std::vector<YOLO_BOX>(YOLO_MAX_CANDIDATES);
    std::vector<YOLO_RESULT> out = std::vector<YOLO_RESULT>(YOLO_MAX_RESULTS);
    YOLO_DESC desc = {3, kClasses, 0.45f, 0.25f};

    Yolo640() {
        // Shift 4 (q / 16).  Objectness is low except in about one cell in
        // fifty, as in a frame with a few dozen objects.
        std::mt19937 rng(11);
        const int strides[3] = {8, 16, 32};
        for (int i = 0; i < 3; i++) {
            size_t cells = (size_t)(kW / strides[i]) * (kH / strides[i]) * 3;
            q[i].resize(cells * kRec);
            f[i].resize(cells * kRec);
            layers[i] = f[i].data();
            for (size_t c = 0; c < cells; c++) {
                int8_t *r = &q[i][c * kRec];
                for (int k = 0; k < 4; k++) r[k] = (int8_t)(rng() % 16);
                r[4] = rng() % 50 == 0 ? (int8_t)(8 + rng() % 8) : (int8_t)(rng() % 3);
                for (int k = 5; k < kRec; k++) r[k] = (int8_t)(rng() % 14);
            }
        }
    }
    size_t bytes() const { return q[0].size() + q[1].size() + q[2].size(); }
} *g_yolo;

void BM_yolov5_ours(benchmark::State &state) {
    Yolo640 &y = *g_yolo;
    const uint32_t fmt = VENDOR_AI_BUF_FMT_FIXED(VENDOR_AI_ELEM_INT8, 4);
    for (auto _ : state) {
        for (int i = 0; i < 3; i++)
            vendor_ai_cpu_util_fixed2float(y.q[i].data(), fmt, y.f[i].data(), (unsigned)y.q[i].size(), 1.0f);
        KORA_BUFFER o = {(uint8_t *)y.out.data(), 0, (uint32_t)(y.out.size() * sizeof(YOLO_RESULT))};
        post_proc_yolov5(&y.desc, y.layers, y.cand.data(), &o, (float)Yolo640::kH, (float)Yolo640::kW);
        benchmark::DoNotOptimize(o.size);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)y.bytes());
}

void BM_yolov5_plain_pass(benchmark::State &state) {
    Yolo640 &y = *g_yolo;
    for (auto _ : state) {
        int64_t sum = 0;
        for (int i = 0; i < 3; i++)
            for (int8_t v : y.q[i]) sum += v;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)y.bytes());
}

BENCHMARK(BM_yolov5_ours)->Name("yolov5_decode_640x384_80cls/ours");
BENCHMARK(BM_yolov5_plain_pass)->Name("yolov5_decode_640x384_80cls/plain_pass");

}  // namespace

int main(int argc, char **argv) {
    tessa_set_msg_sink(quiet, nullptr);
    if (kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD)) != 0) return 1;
    g_handoff.start();
    g_yolo = new Yolo640;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_yolo;
    g_handoff.finish();
    kora_ctx_deinit();
    return 0;
}
