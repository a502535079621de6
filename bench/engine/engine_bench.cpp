// The engine's task round trip against a bare thread handoff, and YOLOV5
// output decoding against the same decoding written plainly.
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "npusim.h"
#include "support/bench_support.h"
#include "tessa.h"

namespace {

// The engine logs every refused submission; the sink counts the refusals of
// a full ring, the one failure a caller retries.
std::atomic<long> g_ring_full{0};
// The sink main installs with tessa_set_msg_sink. It recognises a full ring by the message text,
// so submit depends on that wording staying the same: a refusal logged in other words would end
// the benchmark instead of being retried.
void count_full(int, const char *, int, const char *text, void *) {
    if (strstr(text, "task is full")) g_ring_full.fetch_add(1, std::memory_order_relaxed);
}

// The trivial task: unloading network 1, which never has a model.
constexpr unsigned kNoModel = 1;
// The build fails if the network table gains this id, because the round trip relies on there being
// no such network to unload.
static_assert(kora::net::find(kNoModel) == nullptr, "an id the network table leaves out");
// Each benchmark thread submits its own copy, so concurrent callers do not share one parameter
// block.
KORA_LOAD_PARAM g_trivial = {kNoModel, 0, 0};

// One submission that a caller retries while the ring is full (a refusal
// logged as such); any other failure ends the benchmark.
int submit(KORA_LOAD_PARAM *p) {
    for (;;) {
        // The count is read before the call, so a refusal logged during the call shows up as a
        // difference. This needs the message to reach the sink before kora_proc_task returns.
        const long full = g_ring_full.load(std::memory_order_relaxed);
        const int rc = kora_proc_task(KORA_TASK_UNLOAD, p);
        if (rc == 0) return 0;
        BENCH_REQUIRE(g_ring_full.load(std::memory_order_relaxed) != full,
                      "kora_proc_task(KORA_TASK_UNLOAD) returned %d, not for a full ring", rc);
        // Gives up the processor so that the worker can empty a slot, rather than logging refusal
        // after refusal in a tight loop.
        sched_yield();
    }
}

void BM_roundtrip_ours(benchmark::State &state) {
    KORA_LOAD_PARAM p = g_trivial;
    // One untimed submission, then a direct call of the check that the handoff server runs, so
    // that both rows are known to succeed on this parameter before timing starts.
    submit(&p);
    BENCH_REQUIRE(task_unload_check(&p) == 0, "task_unload_check refused the task");
    for (auto _ : state) submit(&p);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(
        "kora_proc_task: check on the caller, four-slot ring (full: logged, retried after "
        "sched_yield), proc on the worker");
}

// The floor: the same work handed to one server thread through a mutex, a
// condition variable and a semaphore per request, with no checks, no ring
// limit and no logging.
struct Handoff {
    // head == tail means empty, so at most 63 requests may be queued; nothing in run tests for a
    // full ring. Each caller blocks in run until its request is served, so eight threads never
    // queue more than eight.
    static constexpr int kSlots = 64;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    // All three pointers belong to the caller, and result points into run's stack frame. They stay
    // valid because run does not return before done is posted.
    struct Req {
        void *param;
        int *result;
        sem_t *done;
    } ring[kSlots];
    // The server advances head and callers advance tail, both under the mutex and both wrapping
    // from 63 to 0.
    int head = 0, tail = 0;
    bool stop = false;
    pthread_t thread;

    // The server loop holds the mutex except while it waits or runs a check, and each pass of the
    // loop begins with the mutex held.
    static void *serve(void *arg) {
        auto *h = (Handoff *)arg;
        pthread_mutex_lock(&h->mutex);
        for (;;) {
            while (h->head == h->tail && !h->stop) pthread_cond_wait(&h->cond, &h->mutex);
            // Stop is tested before the queue, so requests still queued at that point are not
            // served and their callers would wait forever. Hence finish may be called only after
            // the last run has returned.
            if (h->stop) break;
            // The request is copied out and head moved on before unlocking, so the slot can be
            // reused and callers can queue more while the check runs.
            Req r = h->ring[h->head];
            h->head = (h->head + 1) % kSlots;
            pthread_mutex_unlock(&h->mutex);
            *r.result = task_unload_check(r.param);
            // Posted only after the result is stored. The semaphore orders the two, so the caller
            // wakes to a finished value.
            sem_post(r.done);
            pthread_mutex_lock(&h->mutex);
        }
        pthread_mutex_unlock(&h->mutex);
        return nullptr;
    }
    void start() { pthread_create(&thread, nullptr, serve, this); }
    // Stop is set under the mutex, so the server cannot miss it between testing its condition and
    // going to sleep. The join means that the server no longer uses this object when finish
    // returns.
    void finish() {
        pthread_mutex_lock(&mutex);
        stop = true;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&mutex);
        pthread_join(thread, nullptr);
    }
    // Queues one request and blocks until the server has answered it. The semaphore must be at
    // zero on entry and must not be shared with another caller, or a post could wake the wrong
    // one.
    int run(void *param, sem_t *done) {
        int result = -1;
        pthread_mutex_lock(&mutex);
        ring[tail] = Req{param, &result, done};
        tail = (tail + 1) % kSlots;
        // One signal is enough, as only the server waits on this condition; callers wait on their
        // own semaphores.
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&mutex);
        // sem_wait can return early when a signal handler interrupts it. Leaving then would read
        // an unset result and drop a stack frame the server still writes to.
        while (sem_wait(done) != 0) {}
        return result;
    }
} g_handoff;

void BM_roundtrip_handoff(benchmark::State &state) {
    KORA_LOAD_PARAM p = g_trivial;
    // One semaphore serves every request of this thread: each run pairs one post with one wait,
    // which brings the count back to zero.
    sem_t done;
    sem_init(&done, 0, 0);
    BENCH_REQUIRE(g_handoff.run(&p, &done) == 0, "the handoff's request failed");
    for (auto _ : state) {
        const int rc = g_handoff.run(&p, &done);
        if (rc != 0) bench::fail("the handoff's request returned %d", rc);
    }
    sem_destroy(&done);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(
        "mutex, condition variable and a semaphore per request, 64-place queue; only the check "
        "runs, no logging");
}

// Real time is used because much of a round trip happens on another thread, whose processor time
// the caller's own clock would not show.
BENCHMARK(BM_roundtrip_ours)->Name("task_roundtrip/ours")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_roundtrip_handoff)
    ->Name("task_roundtrip/handoff")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// --- YOLOV5 decoding: 640 x 384 input, 80 classes, three int8 layers ---

struct Yolo640 {
    // A record is 85 values: four for the box, one for objectness and 80 class scores.
    static constexpr int kW = 640, kH = 384, kClasses = 80, kRec = kClasses + 5;
    // q holds the raw int8 layers and f their float form. layers points into f, so the vectors in
    // f must not be resized after construction.
    std::vector<int8_t> q[3];
    std::vector<float> f[3];
    float *layers[3];
    std::vector<YOLO_BOX> cand = std::vector<YOLO_BOX>(YOLO_MAX_CANDIDATES);
    std::vector<YOLO_RESULT> out = std::vector<YOLO_RESULT>(YOLO_MAX_RESULTS);
    YOLO_DESC desc = {3, kClasses, 0.45f, 0.25f};

    // The fixed seed gives the same layers on every run, so timings and box counts can be compared
    // between runs.
    Yolo640() {
        // Shift 4 (q / 16).  Objectness is low except in about one cell in
        // fifty, as in a frame with a few dozen objects.
        std::mt19937 rng(11);
        const int strides[3] = {8, 16, 32};
        for (int i = 0; i < 3; i++) {
            // Three anchors per grid cell: 80 x 48 x 3 = 11,520 records at stride 8, then 2,880
            // and 720, so 15,120 in all and 1,285,200 bytes.
            size_t cells = (size_t)(kW / strides[i]) * (kH / strides[i]) * 3;
            q[i].resize(cells * kRec);
            f[i].resize(cells * kRec);
            layers[i] = f[i].data();
            for (size_t c = 0; c < cells; c++) {
                int8_t *r = &q[i][c * kRec];
                for (int k = 0; k < 4; k++) r[k] = (int8_t)(rng() % 16);
                // High objectness is 8 to 15, or 0.5 to 0.94; low is at most 2, or 0.125. Class
                // values reach 13, or 0.81, so a low cell scores at most about 0.10 and stays
                // under the confidence threshold.
                r[4] = rng() % 50 == 0 ? (int8_t)(8 + rng() % 8) : (int8_t)(rng() % 3);
                // With such coarse values every score is a multiple of 1/256, so equal scores are
                // likely; check_yolo has a separate path for them.
                for (int k = 5; k < kRec; k++) r[k] = (int8_t)(rng() % 14);
            }
        }
    }
    size_t bytes() const { return q[0].size() + q[1].size() + q[2].size(); }
} * g_yolo;

// The same decoding written plainly: convert every value, take the first
// highest class, keep candidates over the threshold (at most 500, in the
// same scan order), std::stable_sort by score, greedy per-class
// suppression, normalised output of at most 50.
struct Plain {
    // Must match the strides in Yolo640's constructor, since they determine how many records are
    // walked in each layer.
    static constexpr int kStrides[3] = {8, 16, 32};
    // Width and height in input pixels, indexed by layer and then by anchor; the finest grid has
    // the smallest anchors.
    static constexpr float kAnchors[3][3][2] = {{{10, 13}, {16, 30}, {33, 23}},
                                                {{30, 61}, {62, 45}, {59, 119}},
                                                {{116, 90}, {156, 198}, {373, 326}}};

    static float iou(const YOLO_BOX &a, const YOLO_BOX &b) {
        // An empty or inverted box overlaps nothing, so it neither suppresses another box nor is
        // suppressed.
        if (a.xmin >= a.xmax || a.ymin >= a.ymax || b.xmin >= b.xmax || b.ymin >= b.ymax)
            return 0.0f;
        float iw = std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin);
        float ih = std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin);
        if (iw <= 0 || ih <= 0) return 0.0f;
        float inter = iw * ih;
        float uni =
            (b.xmax - b.xmin) * (b.ymax - b.ymin) + (a.xmax - a.xmin) * (a.ymax - a.ymin) - inter;
        // Two 10 x 10 boxes shifted by 5 along one axis share 50 of a union of 150, giving about
        // 0.33. The small term keeps the divisor above zero.
        return (float)((double)inter / ((double)uni + 1e-6));
    }

    // Candidates before sorting, in scan order.
    static void candidates(const Yolo640 &y, std::vector<float> *f, std::vector<YOLO_BOX> &cand) {
        // The vector is reused between iterations; clearing it keeps its capacity.
        cand.clear();
        for (int i = 0; i < 3; i++)
            for (size_t k = 0; k < y.q[i].size(); k++) f[i][k] = (float)y.q[i][k] / 16.0f;
        for (int i = 0; i < 3; i++) {
            const int s = kStrides[i], gh = Yolo640::kH / s, gw = Yolo640::kW / s;
            // Records lie in anchor, row, column order. The pointer moves in the innermost loop
            // header, so a skipped cell still advances it by one record.
            const float *p = f[i].data();
            for (int a = 0; a < 3; a++)
                for (int yy = 0; yy < gh; yy++)
                    for (int x = 0; x < gw; x++, p += Yolo640::kRec) {
                        // The strict comparison keeps the lowest class index among equal values,
                        // and starting below zero lets class 0 win when all are 0.
                        float best = -1.0f;
                        int cls = 0;
                        for (int c = 0; c < Yolo640::kClasses; c++)
                            if (p[5 + c] > best) best = p[5 + c], cls = c;
                        float score = p[4] * best;
                        // Once the list is full, later cells are dropped whatever their score.
                        // Writing the threshold test as a negated "greater than" also rejects a
                        // NaN.
                        if ((int)cand.size() >= YOLO_MAX_CANDIDATES ||
                            !(score > y.desc.confindence_threshold))
                            continue;
                        // For p[0] = 0.5 in column 10 at stride 8 the centre is (1.0 - 0.5 + 10) *
                        // 8 = 84 pixels. A value of 0 puts it half a cell to the left of the cell.
                        float cx = (float)((2.0 * p[0] - 0.5 + x) * s),
                              cy = (float)((2.0 * p[1] - 0.5 + yy) * s);
                        // The value 0.5 reproduces the anchor: 4 * 0.25 * 10 = 10 pixels wide, so
                        // a half width of 5.
                        float hw = (float)(4.0 * p[2] * p[2] * kAnchors[i][a][0]) * 0.5f;
                        float hh = (float)(4.0 * p[3] * p[3] * kAnchors[i][a][1]) * 0.5f;
                        cand.push_back(YOLO_BOX{cx - hw, cy - hh, cx + hw, cy + hh, score, cls, 0});
                    }
        }
    }

    // Returns how many entries of out were filled; the size of out is the limit, and entries past
    // the count keep their old contents.
    static size_t decode(const Yolo640 &y, std::vector<float> *f, std::vector<YOLO_BOX> &cand,
                         std::vector<YOLO_RESULT> &out) {
        candidates(y, f, cand);
        std::stable_sort(cand.begin(), cand.end(),
                         [](const YOLO_BOX &a, const YOLO_BOX &b) { return a.score > b.score; });
        size_t n = 0;
        for (size_t i = 0; i < cand.size() && n < out.size(); i++) {
            if (cand[i].suppressed) continue;
            // Only later entries need testing, because the sort leaves none of them with a higher
            // score. A suppressed box is skipped above and so never suppresses others.
            for (size_t j = i + 1; j < cand.size(); j++)
                if (!cand[j].suppressed && cand[j].cls == cand[i].cls &&
                    iou(cand[i], cand[j]) >= y.desc.nms_threshold)
                    cand[j].suppressed = 1;
            const YOLO_BOX &b = cand[i];
            // Pixels become fractions of the input size, for example 160 / 640 = 0.25. Nothing is
            // clipped, so a box that crosses the edge can go below 0 or above 1.
            out[n++] = YOLO_RESULT{b.xmin / Yolo640::kW,
                                   b.ymin / Yolo640::kH,
                                   b.xmax / Yolo640::kW,
                                   b.ymax / Yolo640::kH,
                                   b.score,
                                   (float)b.cls};
        }
        return n;
    }
};

size_t ours_decode(Yolo640 &y) {
    // Four fraction bits, the same scale as the division by 16 in Plain::candidates; the two must
    // change together.
    const uint32_t fmt = VENDOR_AI_BUF_FMT_FIXED(VENDOR_AI_ELEM_INT8, 4);
    for (int i = 0; i < 3; i++)
        vendor_ai_cpu_util_fixed2float(y.q[i].data(), fmt, y.f[i].data(), (unsigned)y.q[i].size(),
                                       1.0f);
    KORA_BUFFER o = {(uint8_t *)y.out.data(), 0, (uint32_t)(y.out.size() * sizeof(YOLO_RESULT))};
    // The height is passed before the width.
    if (post_proc_yolov5(&y.desc, y.layers, y.cand.data(), &o, (float)Yolo640::kH,
                         (float)Yolo640::kW) != 0)
        bench::fail("post_proc_yolov5 failed");
    // After the call o.size holds the length of the results in bytes, which gives the number of
    // boxes.
    return o.size / sizeof(YOLO_RESULT);
}

// Our results against the plain decoder's.  Candidates of equal score may
// be ranked in either order by the two sorts, and so keep or suppress each
// other differently; the comparison is exact when no two candidates share
// a score, and otherwise checks that both results are the same number of
// boxes with the same scores, each a candidate box, ranked by score.
void check_yolo(Yolo640 &y) {
    // Leaves our boxes in y.out, which the comparisons below read; the plain decoder writes to its
    // own buffers.
    const size_t n = ours_decode(y);
    std::vector<float> f[3];
    for (int i = 0; i < 3; i++) f[i].resize(y.q[i].size());
    std::vector<YOLO_BOX> cand;
    std::vector<YOLO_RESULT> ref(YOLO_MAX_RESULTS);
    const size_t m = Plain::decode(y, f, cand, ref);
    BENCH_REQUIRE(n == m, "YOLOV5 decode: ours kept %zu boxes, the plain decoder %zu", n, m);
    BENCH_REQUIRE(n > 10, "YOLOV5 decode: only %zu boxes; the data does not exercise the decoder",
                  n);
    Plain::candidates(y, f, cand);
    std::vector<float> scores;
    for (const YOLO_BOX &b : cand) scores.push_back(b.score);
    std::sort(scores.begin(), scores.end());
    // Sorting puts equal scores side by side, so one pass over neighbours finds any tie among all
    // the candidates, including those later suppressed.
    const bool ties = std::adjacent_find(scores.begin(), scores.end()) != scores.end();
    if (!ties) {
        // Compares the results as flat arrays of six floats per box: four edges, score and class.
        bench::expect_equal(reinterpret_cast<const float *>(y.out.data()),
                            reinterpret_cast<const float *>(ref.data()), n * 6, "YOLOV5 decode");
        return;
    }
    for (size_t k = 0; k < n; k++) {
        const YOLO_RESULT &r = y.out[k];
        BENCH_REQUIRE(r.score == ref[k].score,
                      "YOLOV5 decode: result %zu has score %g, the plain decoder's %g", k, r.score,
                      ref[k].score);
        BENCH_REQUIRE(k == 0 || y.out[k - 1].score >= r.score,
                      "YOLOV5 decode: result %zu out of rank", k);
        bool found = false;
        // Exact equality works here because the candidate's edges are divided by the same sizes as
        // in the decoder's output.
        for (const YOLO_BOX &b : cand)
            found = found || (b.xmin / Yolo640::kW == r.xmin && b.ymin / Yolo640::kH == r.ymin &&
                              b.xmax / Yolo640::kW == r.xmax && b.ymax / Yolo640::kH == r.ymax &&
                              b.score == r.score && (float)b.cls == r.cls);
        BENCH_REQUIRE(found, "YOLOV5 decode: result %zu is no candidate box", k);
    }
}

// Cold rows evict the caches (layers, floats, candidates) before every
// iteration.
void maybe_evict(benchmark::State &state, bool cold) {
    // Warm rows return before touching the timer, so they do not carry the cost of pausing and
    // resuming it.
    if (!cold) return;
    state.PauseTiming();
    bench::evict_caches();
    state.ResumeTiming();
}

template <bool Cold>
void BM_yolov5_ours(benchmark::State &state) {
    Yolo640 &y = *g_yolo;
    // Runs before the timed loop, so a wrong decoder stops the program instead of producing a
    // time.
    check_yolo(y);
    for (auto _ : state) {
        maybe_evict(state, Cold);
        benchmark::DoNotOptimize(ours_decode(y));
    }
    // Throughput counts the int8 input, not the four times larger float copy.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)y.bytes());
    state.SetLabel("vendor_ai_cpu_util_fixed2float on each layer, then post_proc_yolov5");
}

template <bool Cold>
void BM_yolov5_plain(benchmark::State &state) {
    Yolo640 &y = *g_yolo;
    check_yolo(y);
    std::vector<float> f[3];
    for (int i = 0; i < 3; i++) f[i].resize(y.q[i].size());
    std::vector<YOLO_BOX> cand;
    // The buffers are set up outside the loop, and candidates stops at this many entries, so
    // push_back does not reallocate while being timed.
    cand.reserve(YOLO_MAX_CANDIDATES);
    std::vector<YOLO_RESULT> out(YOLO_MAX_RESULTS);
    for (auto _ : state) {
        maybe_evict(state, Cold);
        benchmark::DoNotOptimize(Plain::decode(y, f, cand, out));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)y.bytes());
    state.SetLabel(
        "the same steps written plainly: a conversion loop, a class loop, std::stable_sort, greedy "
        "suppression");
}

BENCHMARK(BM_yolov5_ours<false>)->Name("yolov5_decode_640x384_80cls/ours");
BENCHMARK(BM_yolov5_plain<false>)->Name("yolov5_decode_640x384_80cls/plain_code");
// The iteration count is fixed because eviction is not timed: a count chosen from the measured
// time alone could make the row run very long.
BENCHMARK(BM_yolov5_ours<true>)->Name("yolov5_decode_640x384_80cls/ours/cold")->Iterations(20);
BENCHMARK(BM_yolov5_plain<true>)
    ->Name("yolov5_decode_640x384_80cls/plain_code/cold")
    ->Iterations(20);

}  // namespace

int main(int argc, char **argv) {
    // Installed before any task is submitted, since submit can tell a full ring from other
    // failures only through this sink.
    tessa_set_msg_sink(count_full, nullptr);
    if (kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD)) != 0) return 1;
    // The server thread and the layers must exist before bench::run, because the rows use both
    // without checking for them.
    g_handoff.start();
    g_yolo = new Yolo640;
    const int rc = bench::run(argc, argv,
                              "`task_roundtrip` submits the cheapest task there is (unloading a "
                              "network that was never loaded) "
                              "through `kora_proc_task` and waits for it; a caller that finds the "
                              "four-slot ring full (at most three "
                              "tasks in it) retries after `sched_yield`, and any other failure "
                              "stops the program. The `handoff` floor "
                              "gives the same request to one server thread through a mutex, a "
                              "condition variable and a semaphore per "
                              "request, with a 64-place queue, running only the task's check, with "
                              "no logging; both must return 0. "
                              "With eight callers most of our extra time is the full ring: refused "
                              "submissions (each one logged) and "
                              "retries. `yolov5_decode_640x384_80cls` converts three int8 layers "
                              "(80 x 48, 40 x 24 and 20 x 12 cells, "
                              "three anchors, 85 values a record, 1.29 MB, objectness high in one "
                              "cell in fifty) to floats and decodes "
                              "them; `plain_code` does the same steps written plainly, and the two "
                              "results must agree (exactly when "
                              "no two candidates share a score, otherwise the same scores in the "
                              "same ranks, each a candidate box: "
                              "equal scores may be ranked either way). Warm rows: the layers stay "
                              "in the caches from one iteration to the "
                              "next; cold rows evict the caches before every iteration.");
    delete g_yolo;
    // Called once the benchmarks have returned, so no caller is still waiting on the server it
    // stops.
    g_handoff.finish();
    kora_ctx_deinit();
    return rc;
}
