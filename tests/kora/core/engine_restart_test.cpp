// Callers that race a restart: threads keep submitting while the engine is
// started and stopped in a loop.  Every call must come back with 0 or -1; a
// watchdog aborts the process when one stays away for longer than any call
// can take, so a caller left blocked fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "kora/core/kora.h"
#include "tessa.h"

namespace {

constexpr int kSubmitters = 6;
constexpr int kRestarts = 40;
// Far beyond what one call takes even under ThreadSanitizer or qemu: a call
// still out after this long is blocked.
constexpr int64_t kStuckNs = 60 * 1000000000LL;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// When each thread's current call started, 0 while it is between calls.
struct Watchdog {
    std::atomic<int64_t> started[kSubmitters + 1];
    std::atomic<bool> done{false};
    std::thread thread;

    Watchdog() {
        for (auto &s : started) s = 0;
        thread = std::thread([this] {
            while (!done.load()) {
                usleep(50000);
                const int64_t t = now_ns();
                for (int i = 0; i <= kSubmitters; ++i) {
                    const int64_t s = started[i].load();
                    if (s != 0 && t - s > kStuckNs) {
                        fprintf(stderr, "watchdog: %s %d has not returned for %lld s\n",
                                i == kSubmitters ? "the starting and stopping thread" : "submitter",
                                i, (long long)((t - s) / 1000000000LL));
                        abort();
                    }
                }
            }
        });
    }
    ~Watchdog() {
        done = true;
        thread.join();
    }
    template <typename F>
    int call(int who, F f) {
        started[who] = now_ns();
        const int r = f();
        started[who] = 0;
        return r;
    }
};

TEST(EngineRestart, SubmittersRacingStartsAndStopsAllReturn) {
    // The refusals are logged by the thousand.
    tessa_set_msg_sink([](int, const char *, int, const char *, void *) {}, nullptr);
    Watchdog dog;
    std::atomic<bool> stopping{false};
    std::atomic<int> served{0}, refused{0}, other{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t)
        submitters.emplace_back([&, t] {
            // Unloading a network that was never loaded: the cheapest task,
            // 0 whenever the engine runs it.
            KORA_LOAD_PARAM p = {(unsigned)(20 + t), 0, 0};
            while (!stopping.load()) {
                const int r = dog.call(t, [&] { return kora_proc_task(KORA_TASK_UNLOAD, &p); });
                (r == 0 ? served : r == -1 ? refused : other)++;
            }
        });
    std::mt19937 rng(20261225u);
    for (int k = 0; k < kRestarts; ++k) {
        EXPECT_EQ(
            0, dog.call(kSubmitters, [] { return kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD)); }));
        usleep(rng() % 3000);
        EXPECT_EQ(0, dog.call(kSubmitters, [] { return kora_ctx_deinit(); }));
        usleep(rng() % 500);
    }
    stopping = true;
    for (auto &s : submitters) s.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(served.load(), 0);
    EXPECT_GT(refused.load(), 0);

    // The engine still serves after all that.
    ASSERT_EQ(kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD)), 0);
    KORA_LOAD_PARAM p = {20, 0, 0};
    EXPECT_EQ(kora_proc_task(KORA_TASK_UNLOAD, &p), 0);
    EXPECT_EQ(kora_ctx_deinit(), 0);
    tessa_set_msg_sink(nullptr, nullptr);
}

}  // namespace
