// Fan-out of units from one writer to four readers: the ring buffer (the
// writer fills each unit in place, readers read it in place) against a
// mutex-guarded queue per reader (the writer copies each unit into every
// reader's queue).  Both sides deliver every unit to every reader, in order:
// the writer waits while the slowest reader is kWindow units behind, the
// same way on both sides, so neither side drops a unit and the work is the
// same.  Readers either block while nothing new has come (the ring: a
// condition variable signalled from its push callback; the queue: its own),
// or poll.
//
// Output: every reader checks that it got units 1..kUnits in order and sums
// their bytes; a run counts only when every reader's sum is the expected
// one, on both sides (checked in every iteration, and once before timing).
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "devutil/buffers/ring_buffer.h"
#include "support/bench_support.h"

namespace {

constexpr int kReaders = 4;
constexpr int kUnits = 4000;
constexpr uint32_t kUnitLen = 4096;
constexpr uint32_t kSlots = 16;
constexpr int kWindow = 8;  // units the writer may be ahead of the slowest reader
// How readers wait for the next unit: blocking on a condition variable, or
// polling with sched_yield (which shows the structures' own costs, without
// the wake-ups).  Set by each benchmark before its runs.
bool g_poll = false;

// Unit i: its number in the first four bytes, then bytes i + k.
void fill_unit(uint8_t *p, uint32_t i) {
    memcpy(p, &i, sizeof i);
    for (uint32_t k = sizeof i; k < kUnitLen; ++k) p[k] = static_cast<uint8_t>(i + k);
}

uint64_t sum_bytes(const uint8_t *p, uint32_t n) {
    uint64_t s = 0;
    for (uint32_t i = 0; i < n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        s += w;
    }
    return s;
}

uint64_t expected_sum() {
    static const uint64_t s = [] {
        std::vector<uint8_t> u(kUnitLen);
        uint64_t t = 0;
        for (uint32_t i = 1; i <= kUnits; ++i) {
            fill_unit(u.data(), i);
            t += sum_bytes(u.data(), kUnitLen);
        }
        return t;
    }();
    return s;
}

// Readers' progress, for the writer's window and the result check.
struct Progress {
    std::atomic<int> done[kReaders];
    uint64_t sum[kReaders];
    bool in_order[kReaders];
    Progress() {
        for (int r = 0; r < kReaders; ++r) {
            done[r] = 0;
            sum[r] = 0;
            in_order[r] = true;
        }
    }
    // Blocks the writer (spinning with yield) until unit `next` is within
    // the window of the slowest reader.
    void wait_window(int next) const {
        for (int r = 0; r < kReaders; ++r)
            while (done[r].load(std::memory_order_acquire) < next - kWindow)
                std::this_thread::yield();
    }
    // Every reader got every unit in order with the right bytes.
    void check(const char *side) const {
        for (int r = 0; r < kReaders; ++r)
            BENCH_REQUIRE(in_order[r] && done[r] == kUnits && sum[r] == expected_sum(),
                          "%s: reader %d got %d units%s, byte sum %llu (want %d units, %llu)", side,
                          r, done[r].load(), in_order[r] ? "" : " out of order",
                          static_cast<unsigned long long>(sum[r]), kUnits,
                          static_cast<unsigned long long>(expected_sum()));
    }
    void take(int r, const uint8_t *unit, uint32_t len) {
        uint32_t n;
        memcpy(&n, unit, sizeof n);
        if (static_cast<int>(n) != done[r].load(std::memory_order_relaxed) + 1 || len != kUnitLen)
            in_order[r] = false;
        sum[r] += sum_bytes(unit, len);
        done[r].store(static_cast<int>(n), std::memory_order_release);
    }
};

// --- ours -------------------------------------------------------------------

struct RingRun {
    std::mutex m;
    std::condition_variable cv;
    int pushed = 0;
    std::atomic<int> pushed_polled{0};
    static void on_push(void *arg) {
        RingRun *run = static_cast<RingRun *>(arg);
        if (g_poll) {
            run->pushed_polled.fetch_add(1, std::memory_order_release);
            return;
        }
        {
            std::lock_guard<std::mutex> g(run->m);
            ++run->pushed;
        }
        run->cv.notify_all();
    }
};

void ring_reader(int key, int r, RingRun &run, Progress &prog) {
    RB_CURSOR cur;
    BENCH_REQUIRE(ringbuffer_attach(key, &cur) == 0, "ringbuffer_attach failed");
    for (int have = 0; have < kUnits;) {
        if (g_poll) {
            while (run.pushed_polled.load(std::memory_order_acquire) <= have)
                std::this_thread::yield();
        } else {
            std::unique_lock<std::mutex> g(run.m);
            run.cv.wait(g, [&] { return run.pushed > have; });
        }
        RB_UNIT u;
        const int rc =
            have == 0 ? ringbuffer_get_latest_unit(&cur, &u) : ringbuffer_get_next_unit(&cur, &u);
        if (rc == RB_ERR_NO_NEW) continue;
        BENCH_REQUIRE(rc == 0, "ringbuffer_get_%s_unit returned %d after %d units",
                      have == 0 ? "latest" : "next", rc, have);
        prog.take(r, u.addr, u.len);
        BENCH_REQUIRE(ringbuffer_put_unit(&cur, &u) == 0, "ringbuffer_put_unit failed");
        ++have;
    }
    ringbuffer_detach(&cur);
}

void ring_run(int key) {
    RINGBUFFER *rb = ringbuffer_create(key, kUnitLen * (kSlots + 4), kSlots);
    BENCH_REQUIRE(rb != nullptr, "ringbuffer_create failed");
    RingRun run;
    BENCH_REQUIRE(ringbuffer_register_push_cb(rb, RingRun::on_push, &run) == 0,
                  "register_push_cb failed");
    Progress prog;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back(ring_reader, key, r, std::ref(run), std::ref(prog));
    for (int i = 1; i <= kUnits; ++i) {
        // A fresh reader starts at the newest unit: unit 2 waits until every
        // reader holds unit 1.
        prog.wait_window(i == 2 ? 1 + kWindow : i);
        RB_BUFFER b;
        const int rc = ringbuffer_get_empty_buffer(rb, kUnitLen, &b);
        BENCH_REQUIRE(rc == 0, "ringbuffer_get_empty_buffer returned %d at unit %d", rc, i);
        fill_unit(b.addr, static_cast<uint32_t>(i));
        ringbuffer_push_unit(rb, &b);
    }
    for (auto &t : readers) t.join();
    ringbuffer_unregister_push_cb(rb, RingRun::on_push);
    ringbuffer_destroy(rb);
    prog.check("ring buffer");
}

// --- the peer: one mutex-guarded queue of copies per reader ---------------

struct CopyQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> q;
};

void queue_run() {
    std::vector<CopyQueue> queues(kReaders);
    Progress prog;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            CopyQueue &cq = queues[r];
            std::vector<uint8_t> unit;
            for (int have = 0; have < kUnits; ++have) {
                {
                    std::unique_lock<std::mutex> g(cq.m);
                    if (g_poll) {
                        while (cq.q.empty()) {
                            g.unlock();
                            std::this_thread::yield();
                            g.lock();
                        }
                    } else {
                        cq.cv.wait(g, [&] { return !cq.q.empty(); });
                    }
                    unit = std::move(cq.q.front());
                    cq.q.pop_front();
                }
                prog.take(r, unit.data(), static_cast<uint32_t>(unit.size()));
            }
        });
    }
    std::vector<uint8_t> frame(kUnitLen);
    for (int i = 1; i <= kUnits; ++i) {
        prog.wait_window(i);
        fill_unit(frame.data(), static_cast<uint32_t>(i));
        for (auto &cq : queues) {
            std::vector<uint8_t> copy(frame);
            {
                std::lock_guard<std::mutex> g(cq.m);
                cq.q.push_back(std::move(copy));
            }
            cq.cv.notify_one();
        }
    }
    for (auto &t : readers) t.join();
    prog.check("mutex queue");
}

int g_key = 7000;

template <bool Poll>
void BM_ring(benchmark::State &state) {
    g_poll = Poll;
    ring_run(++g_key);
    queue_run();
    for (auto _ : state) ring_run(++g_key);
    state.SetItemsProcessed(state.iterations() * kUnits);
    state.SetLabel(Poll ? "ring buffer of 16 slots, units written and read in place; readers poll"
                        : "ring buffer of 16 slots, units written and read in place; its push "
                          "callback wakes the readers");
}

template <bool Poll>
void BM_queue(benchmark::State &state) {
    g_poll = Poll;
    ring_run(++g_key);
    queue_run();
    for (auto _ : state) queue_run();
    state.SetItemsProcessed(state.iterations() * kUnits);
    state.SetLabel(Poll ? "std::deque behind a mutex per reader, each unit copied into every "
                          "queue; readers poll"
                        : "std::deque behind a mutex and a condition variable per reader, each "
                          "unit copied into every queue");
}

}  // namespace

BENCHMARK(BM_ring<false>)
    ->Name("fanout_1w4r_4k_blocking/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_queue<false>)
    ->Name("fanout_1w4r_4k_blocking/mutex_queue")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ring<true>)
    ->Name("fanout_1w4r_4k_polling/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_queue<true>)
    ->Name("fanout_1w4r_4k_polling/mutex_queue")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    return bench::run(
        argc, argv,
        "One writer hands 4,000 units of 4 KB to four reader threads, each of which sums every "
        "byte of every unit. Both sides deliver every unit to every reader in order: the writer "
        "waits (yielding) while the slowest reader is 8 units behind, the same code on both sides, "
        "and every run checks each reader's unit count, order and byte sum. Ours: one ring buffer "
        "of 16 slots (80 KB) that the writer fills in place and the readers read in place; the "
        "peer: a `std::deque` of copies per reader behind a mutex and a condition variable, so the "
        "writer copies each unit four times. `_blocking`: readers sleep until a unit comes (ours: "
        "a condition variable signalled from the ring's push callback); `_polling`: readers poll "
        "with `sched_yield`, which leaves out the wake-ups and shows the structures' own costs. "
        "Wall time of one whole run, threads included; 80 KB of data, warm.");
}
