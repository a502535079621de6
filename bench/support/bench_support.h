// What every benchmark program does around its timed loops, so that a
// figure in docs/benchmarks.md can be trusted:
//
//   - before timing, each row runs its side once, checks the return code
//     and compares the output with the peer's (exactly, or within a
//     tolerance the row states); a mismatch ends the program with status 1
//     (bench::fail), so scripts/bench.sh and the armhf check fail with it;
//   - each row names the work its side does (state.SetLabel): what the
//     call is, and anything in which it differs from the other side;
//   - rows on data that does not fit the caches come twice, warm (the data
//     is where the previous iteration left it) and cold (the caches are
//     evicted before every iteration, bench::evict_caches), with "/cold" or
//     "/warm" after the side in the benchmark's name.
//
// Names are "<case>/<side>[/cold|/warm][/<args>]"; the side is "ours" for
// this project's code and the peer's name otherwise (scripts/bench_report.py
// pairs them by case).
#ifndef BENCH_SUPPORT_BENCH_SUPPORT_H
#define BENCH_SUPPORT_BENCH_SUPPORT_H

#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// Reports why the comparison failed and ends the program: a benchmark of
// wrong output is not a figure.
[[noreturn]] inline void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "benchmark check FAILED: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

#define BENCH_REQUIRE(cond, ...)                 \
    do {                                         \
        if (!(cond)) ::bench::fail(__VA_ARGS__); \
    } while (0)

// The two outputs are equal element for element; otherwise fails, naming
// the first difference.
template <typename T>
void expect_equal(const T *ours, const T *peer, size_t n, const char *what) {
    for (size_t i = 0; i < n; ++i)
        if (memcmp(&ours[i], &peer[i], sizeof(T)) != 0)
            fail("%s: element %zu of %zu differs (ours %lld, peer %lld)", what, i, n,
                 static_cast<long long>(ours[i]), static_cast<long long>(peer[i]));
}

template <typename T>
void expect_equal(const std::vector<T> &ours, const std::vector<T> &peer, const char *what) {
    if (ours.size() != peer.size())
        fail("%s: ours gave %zu elements, the peer %zu", what, ours.size(), peer.size());
    expect_equal(ours.data(), peer.data(), ours.size(), what);
}

// The outputs differ by at most tol in every element.
template <typename T>
void expect_near(const T *ours, const T *peer, size_t n, double tol, const char *what) {
    for (size_t i = 0; i < n; ++i) {
        const double d = std::fabs(static_cast<double>(ours[i]) - static_cast<double>(peer[i]));
        if (!(d <= tol))
            fail("%s: element %zu of %zu differs by %g, beyond the tolerance %g", what, i, n, d,
                 tol);
    }
}

// Writes and reads a buffer of twice the last-level cache, so that the data
// of the next iteration comes from memory.  Call it with the timer paused
// (state.PauseTiming()); it takes milliseconds, so cold rows usually fix
// their iteration count.
inline void evict_caches() {
    static std::vector<uint8_t> junk = [] {
        long llc = 0;
#ifdef _SC_LEVEL3_CACHE_SIZE
        llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
        if (llc <= 0) llc = sysconf(_SC_LEVEL2_CACHE_SIZE);
#endif
        if (llc <= 0) llc = 8l << 20;
        return std::vector<uint8_t>(static_cast<size_t>(llc) * 2);
    }();
    static uint8_t round;
    ++round;
    uint64_t sum = 0;
    for (size_t i = 0; i < junk.size(); i += 64) {
        junk[i] = static_cast<uint8_t>(junk[i] + round);
        sum += junk[i];
    }
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
}

// A floor's work on a server thread of its own: each run() hands one
// request over through a mutex, a condition variable and a semaphore and
// waits for its result, so that the side pays the two thread wake-ups that
// the engine's worker costs and nothing else of the engine.  start() before
// the first run(), finish() after the last.
template <typename Result>
struct Handoff {
    explicit Handoff(Result (*work)()) : work_(work) {}

    bool start() {
        sem_init(&done_, 0, 0);
        return pthread_create(&thread_, nullptr, serve, this) == 0;
    }
    void finish() {
        pthread_mutex_lock(&mutex_);
        stop_ = true;
        pthread_cond_signal(&cond_);
        pthread_mutex_unlock(&mutex_);
        pthread_join(thread_, nullptr);
        sem_destroy(&done_);
    }
    Result run() {
        pthread_mutex_lock(&mutex_);
        pending_ = true;
        pthread_cond_signal(&cond_);
        pthread_mutex_unlock(&mutex_);
        while (sem_wait(&done_) != 0) {}
        return result_;
    }

private:
    static void *serve(void *arg) {
        auto *h = static_cast<Handoff *>(arg);
        pthread_mutex_lock(&h->mutex_);
        for (;;) {
            while (!h->pending_ && !h->stop_) pthread_cond_wait(&h->cond_, &h->mutex_);
            if (h->stop_) break;
            h->pending_ = false;
            pthread_mutex_unlock(&h->mutex_);
            h->result_ = h->work_();
            sem_post(&h->done_);
            pthread_mutex_lock(&h->mutex_);
        }
        pthread_mutex_unlock(&h->mutex_);
        return nullptr;
    }

    Result (*work_)();
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
    sem_t done_;
    bool pending_ = false, stop_ = false;
    Result result_{};
    pthread_t thread_;
};

// main() of a benchmark program: its "about" text (the data, the sides, what
// differs) goes into the results' context, where the report prints it.
inline int run(int argc, char **argv, const char *about) {
    benchmark::AddCustomContext("about", about);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench

#endif
