// One writer and eight readers on one ring buffer.  Each unit carries its
// sequence number and a checksum of its bytes; readers check every unit they
// hold before and after holding it, and count the gaps they notice.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "devutil/buffers/ring_buffer.h"

namespace {

constexpr int kKey = 991;
constexpr int kReaders = 8;
constexpr int kUnits = 20000;

uint32_t checksum(const uint8_t *p, uint32_t n) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Layout of a unit: u32 seq, u32 checksum of the rest, payload.
bool unit_intact(const RB_UNIT &u, uint32_t *seq) {
    if (u.len < 12) return false;
    uint32_t s, c;
    memcpy(&s, u.addr, 4);
    memcpy(&c, u.addr + 4, 4);
    *seq = s;
    return c == checksum(u.addr + 8, u.len - 8);
}

struct ReaderStats {
    long taken = 0;
    long gaps = 0;
    long broken = 0;
    long order_errors = 0;
};

TEST(RingStress, HeldUnitsStayIntactAndReadersNoticeGaps) {
    RINGBUFFER *rb = ringbuffer_create(kKey, 64 * 1024, 16);
    ASSERT_NE(rb, nullptr);
    std::atomic<bool> done{false};
    std::vector<ReaderStats> stats(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            RB_CURSOR cur;
            ASSERT_EQ(ringbuffer_attach(kKey, &cur), 0);
            std::mt19937 rng(1000 + r);
            ReaderStats &st = stats[r];
            bool synced = false;
            uint32_t last = 0;
            while (!done.load()) {
                RB_UNIT u;
                int rc = synced ? ringbuffer_get_next_unit(&cur, &u)
                                : ringbuffer_get_latest_unit(&cur, &u);
                if (rc == RB_ERR_NOT_READY) {
                    if (synced) st.gaps++;
                    synced = false;
                    std::this_thread::yield();
                    continue;
                }
                if (rc == RB_ERR_NO_NEW) {
                    std::this_thread::yield();
                    continue;
                }
                ASSERT_EQ(rc, 0);
                uint32_t seq = 0;
                if (!unit_intact(u, &seq)) st.broken++;
                if (synced && seq != last + 1) st.order_errors++;
                if (seq != cur.seq) st.order_errors++;
                last = seq;
                synced = true;
                st.taken++;
                // Reader 0 is slow on purpose: it must fall behind the writer.
                unsigned hold = r == 0 ? 2000 : (rng() % 4) * 50;
                if (hold) usleep(hold);
                uint32_t again = 0;
                if (!unit_intact(u, &again) || again != seq) st.broken++;
                ASSERT_EQ(ringbuffer_put_unit(&cur, &u), 0);
            }
            ringbuffer_detach(&cur);
        });
    }

    std::mt19937 rng(7);
    std::vector<uint8_t> payload(8192);
    int pushed = 0, no_space = 0;
    while (pushed < kUnits) {
        uint32_t len = 12 + rng() % 6000;
        RB_BUFFER b;
        int rc = ringbuffer_get_empty_buffer(rb, len, &b);
        if (rc == RB_ERR_NO_SPACE) {
            no_space++;
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(rc, 0);
        for (uint32_t i = 8; i < len; ++i) b.addr[i] = static_cast<uint8_t>(rng());
        uint32_t seq = static_cast<uint32_t>(pushed + 1), c = checksum(b.addr + 8, len - 8);
        memcpy(b.addr, &seq, 4);
        memcpy(b.addr + 4, &c, 4);
        ringbuffer_push_unit(rb, &b);
        pushed++;
    }
    done.store(true);
    for (auto &t : readers) t.join();
    ringbuffer_destroy(rb);

    long taken = 0, gaps = 0;
    for (const auto &st : stats) {
        EXPECT_EQ(st.broken, 0);
        EXPECT_EQ(st.order_errors, 0);
        taken += st.taken;
        gaps += st.gaps;
    }
    EXPECT_GT(taken, 0);
    // The writer never waits for readers, so the slow reader falls behind
    // by more than the slot count and must have noticed it.
    EXPECT_GT(stats[0].gaps, 0);
    RecordProperty("units_taken", static_cast<int>(taken));
    RecordProperty("gaps", static_cast<int>(gaps));
    RecordProperty("writer_no_space", no_space);
}

}  // namespace
