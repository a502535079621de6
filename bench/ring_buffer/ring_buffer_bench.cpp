// Hand-off of units from one writer to four readers: the ring buffer (units
// read in place) against a mutex-guarded queue per reader that copies each
// unit in and out.  Both drop the oldest units when a reader falls more than
// 16 units behind, and every reader sums the bytes of every unit it gets.
#include <benchmark/benchmark.h>

#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "devutil/buffers/ring_buffer.h"

namespace {

constexpr int kReaders = 4;
constexpr int kUnitsPerRun = 4000;
constexpr uint32_t kUnitLen = 4096;
constexpr size_t kDepth = 16;

uint64_t sum_bytes(const uint8_t *p, uint32_t n) {
    uint64_t s = 0;
    for (uint32_t i = 0; i < n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        s += w;
    }
    return s;
}

void BM_ring(benchmark::State &state) {
    std::vector<uint8_t> frame(kUnitLen, 7);
    long read_total = 0;
    int key = 7000;
    for (auto _ : state) {
        RINGBUFFER *rb = ringbuffer_create(++key, kUnitLen * (kDepth + 4), kDepth);
        std::atomic<bool> done{false};
        std::atomic<long> reads{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&] {
                RB_CURSOR cur;
                ringbuffer_attach(key, &cur);
                bool synced = false;
                uint64_t sink = 0;
                long n = 0;
                for (;;) {
                    RB_UNIT u;
                    int rc = synced ? ringbuffer_get_next_unit(&cur, &u) : ringbuffer_get_latest_unit(&cur, &u);
                    if (rc != 0) {
                        if (rc == RB_ERR_NOT_READY) synced = false;
                        if (done.load(std::memory_order_acquire) && rc == RB_ERR_NO_NEW) break;
                        std::this_thread::yield();
                        continue;
                    }
                    synced = true;
                    sink += sum_bytes(u.addr, u.len);
                    ringbuffer_put_unit(&cur, &u);
                    n++;
                }
                benchmark::DoNotOptimize(sink);
                reads += n;
                ringbuffer_detach(&cur);
            });
        }
        for (int i = 0; i < kUnitsPerRun;) {
            RB_BUFFER b;
            if (ringbuffer_get_empty_buffer(rb, kUnitLen, &b) != 0) {
                std::this_thread::yield();
                continue;
            }
            memcpy(b.addr, frame.data(), kUnitLen);
            ringbuffer_push_unit(rb, &b);
            ++i;
        }
        done.store(true, std::memory_order_release);
        for (auto &t : readers) t.join();
        ringbuffer_destroy(rb);
        read_total += reads.load();
    }
    state.SetItemsProcessed(state.iterations() * kUnitsPerRun);
    state.counters["units_read_per_run"] = static_cast<double>(read_total) / state.iterations();
}

struct CopyQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> q;
    bool closed = false;
};

void BM_queue(benchmark::State &state) {
    std::vector<uint8_t> frame(kUnitLen, 7);
    long read_total = 0;
    for (auto _ : state) {
        std::vector<CopyQueue> queues(kReaders);
        std::atomic<long> reads{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&, r] {
                CopyQueue &cq = queues[r];
                std::vector<uint8_t> unit;
                uint64_t sink = 0;
                long n = 0;
                for (;;) {
                    {
                        std::unique_lock<std::mutex> g(cq.m);
                        cq.cv.wait(g, [&] { return !cq.q.empty() || cq.closed; });
                        if (cq.q.empty()) break;
                        unit = std::move(cq.q.front());
                        cq.q.pop_front();
                    }
                    sink += sum_bytes(unit.data(), static_cast<uint32_t>(unit.size()));
                    n++;
                }
                benchmark::DoNotOptimize(sink);
                reads += n;
            });
        }
        for (int i = 0; i < kUnitsPerRun; ++i) {
            for (auto &cq : queues) {
                std::vector<uint8_t> copy(frame);
                std::lock_guard<std::mutex> g(cq.m);
                if (cq.q.size() == kDepth) cq.q.pop_front();
                cq.q.push_back(std::move(copy));
                cq.cv.notify_one();
            }
        }
        for (auto &cq : queues) {
            std::lock_guard<std::mutex> g(cq.m);
            cq.closed = true;
            cq.cv.notify_one();
        }
        for (auto &t : readers) t.join();
        read_total += reads.load();
    }
    state.SetItemsProcessed(state.iterations() * kUnitsPerRun);
    state.counters["units_read_per_run"] = static_cast<double>(read_total) / state.iterations();
}

}  // namespace

BENCHMARK(BM_ring)->Name("handoff_1w4r_4k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_queue)->Name("handoff_1w4r_4k/mutex_queue")->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
