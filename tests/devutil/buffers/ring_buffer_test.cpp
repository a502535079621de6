// Ring buffer: region placement, withdrawal, cursors, sequence numbers,
// callbacks and destruction.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "devutil/buffers/ring_buffer.h"
#include "devutil/buffers/ring_buffer_internal.h"

namespace {

// Drives the ring buffer from a single thread, so offsets, slots and sequence numbers can be
// predicted exactly. The writer reserves a region, fills it and pushes it as a unit; a cursor
// attached by key takes units as latest, next or current and puts them back, since a held unit
// blocks its bytes. Reserving a region withdraws the units in its way that are not held. The
// fixture owns one buffer and one cursor, while the lifecycle test manages its own because it
// destroys the buffer midway.
constexpr int kKey = 4711;

// Pushes one unit of `len` bytes filled with `fill`; returns its offset.
uint32_t push(RINGBUFFER *rb, uint32_t len, uint8_t fill = 0) {
    RB_BUFFER b;
    EXPECT_EQ(ringbuffer_get_empty_buffer(rb, len, &b), 0);
    memset(b.addr, fill, len);
    ringbuffer_push_unit(rb, &b);
    return b.offset;
}

// cur starts zeroed, so its rb stays null until make attaches it; TearDown uses that to tell
// whether there is a cursor to detach.
struct Ring : testing::Test {
    RINGBUFFER *rb = nullptr;
    RB_CURSOR cur{};
    // A failed ASSERT here ends only this helper, not the test that called it.
    void make(uint32_t size, uint32_t count) {
        rb = ringbuffer_create(kKey, size, count);
        ASSERT_NE(rb, nullptr);
        ASSERT_EQ(ringbuffer_attach(kKey, &cur), 0);
    }
    void TearDown() override {
        if (cur.rb) ringbuffer_detach(&cur);
        ringbuffer_destroy(rb);
    }
};

TEST_F(Ring, CreateRefusesBadArgumentsAndTakenKeys) {
    EXPECT_EQ(ringbuffer_create(1, 0, 4), nullptr);
    EXPECT_EQ(ringbuffer_create(1, 100, 0), nullptr);
    EXPECT_EQ(ringbuffer_create(1, 100, 65536), nullptr);
    make(1000, 4);
    EXPECT_EQ(ringbuffer_create(kKey, 1000, 4), nullptr);
    RB_CURSOR other;
    EXPECT_EQ(ringbuffer_attach(kKey + 1, &other), -1);
    EXPECT_EQ(ringbuffer_attach(kKey, nullptr), RB_ERR_PARAM);
}

TEST_F(Ring, RegionsFollowTheNewestUnitAndWrap) {
    make(1000, 4);
    RB_BUFFER b;
    EXPECT_EQ(ringbuffer_get_empty_buffer(rb, 0, &b), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_empty_buffer(nullptr, 10, &b), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_empty_buffer(rb, 1001, &b), RB_ERR_NO_SPACE);

    EXPECT_EQ(push(rb, 300, 1), 0u);
    RB_UNIT u;
    ASSERT_EQ(ringbuffer_get_latest_unit(&cur, &u), 0);
    EXPECT_EQ(u.index, 0);
    EXPECT_EQ(cur.seq, 1u);
    EXPECT_EQ(u.len, 300u);
    // Unit 1 must be put back, or the wrap below could not use offset 0.
    ASSERT_EQ(ringbuffer_put_unit(&cur, &u), 0);

    EXPECT_EQ(push(rb, 300, 2), 300u);
    EXPECT_EQ(push(rb, 300, 3), 600u);
    // 100 bytes left before the end: wraps to 0 and withdraws the unit there.
    ASSERT_EQ(ringbuffer_get_empty_buffer(rb, 200, &b), 0);
    EXPECT_EQ(b.offset, 0u);
    // Aims the cursor by hand at the first unit, sequence 1 in slot 0. Its bytes 0..299 overlap
    // the reserved 0..199, so it is already withdrawn although nothing has been pushed there yet.
    cur.seq = 1;
    cur.index = 0;
    EXPECT_EQ(ringbuffer_get_current_unit(&cur, &u), RB_ERR_NOT_READY);
}

TEST_F(Ring, HeldUnitsMoveTheRegion) {
    make(1000, 4);
    push(rb, 300, 1);
    RB_UNIT held;
    ASSERT_EQ(ringbuffer_get_latest_unit(&cur, &held), 0);  // holds 0..299
    push(rb, 300, 2);
    push(rb, 300, 3);
    RB_BUFFER b;
    // The newest unit ends at 900 and 200 bytes do not fit in the last 100; the wrap to 0 meets
    // the held unit, so the region moves on to its end, 300.
    ASSERT_EQ(ringbuffer_get_empty_buffer(rb, 200, &b), 0);
    EXPECT_EQ(b.offset, 300u);  // skips the held unit, withdraws 300..599
    RB_CURSOR c2;
    ASSERT_EQ(ringbuffer_attach(kKey, &c2), 0);
    c2.seq = 2;
    c2.index = 1;
    RB_UNIT u;
    EXPECT_EQ(ringbuffer_get_current_unit(&c2, &u), RB_ERR_NOT_READY);
    // Takes a second reference to the unit in held, hence the two puts below.
    EXPECT_EQ(ringbuffer_get_current_unit(&cur, &u), 0);  // the held one is intact
    EXPECT_EQ(u.addr[0], 1);
    ringbuffer_put_unit(&cur, &u);
    ringbuffer_put_unit(&cur, &held);
    ringbuffer_detach(&c2);
}

TEST_F(Ring, NoSpaceAfterOneWrapWhenEverythingIsHeld) {
    make(1000, 4);
    RB_CURSOR c[3];
    RB_UNIT u[3];
    for (int i = 0; i < 3; ++i) {
        push(rb, 330);
        ASSERT_EQ(ringbuffer_attach(kKey, &c[i]), 0);
        ASSERT_EQ(ringbuffer_get_latest_unit(&c[i], &u[i]), 0);
    }
    RB_BUFFER b;
    ASSERT_EQ(ringbuffer_get_empty_buffer(rb, 10, &b), 0);  // the 10 bytes left at the end
    EXPECT_EQ(b.offset, 990u);
    // The tail has 10 bytes, and from 0 on the three held units cover 0..989.
    EXPECT_EQ(ringbuffer_get_empty_buffer(rb, 20, &b), RB_ERR_NO_SPACE);  // after one wrap
    EXPECT_EQ(ringbuffer_get_empty_buffer(rb, 100, &b), RB_ERR_NO_SPACE);
    // Frees 0..329, enough for 100 bytes at offset 0.
    ringbuffer_put_unit(&c[0], &u[0]);
    EXPECT_EQ(ringbuffer_get_empty_buffer(rb, 100, &b), 0);
    EXPECT_EQ(b.offset, 0u);
    for (int i = 0; i < 3; ++i) {
        if (i) ringbuffer_put_unit(&c[i], &u[i]);
        ringbuffer_detach(&c[i]);
    }
}

TEST_F(Ring, CursorCodesAndSequenceNumbers) {
    make(1000, 4);
    RB_UNIT u;
    EXPECT_EQ(ringbuffer_get_next_unit(&cur, &u), RB_ERR_NO_NEW);  // nothing pushed: seq 0 == 0
    EXPECT_EQ(ringbuffer_get_latest_unit(&cur, &u), RB_ERR_NOT_READY);
    EXPECT_EQ(ringbuffer_get_latest_unit(nullptr, &u), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_next_unit(&cur, nullptr), RB_ERR_PARAM);

    push(rb, 10, 1);
    ASSERT_EQ(ringbuffer_get_latest_unit(&cur, &u), 0);
    ringbuffer_put_unit(&cur, &u);
    EXPECT_EQ(ringbuffer_get_next_unit(&cur, &u), RB_ERR_NO_NEW);
    push(rb, 10, 2);
    ASSERT_EQ(ringbuffer_get_next_unit(&cur, &u), 0);
    EXPECT_EQ(cur.seq, 2u);
    EXPECT_EQ(u.addr[0], 2);
    // Does not advance the cursor but takes another reference, so two puts follow.
    ASSERT_EQ(ringbuffer_get_current_unit(&cur, &u), 0);  // the same unit again
    EXPECT_EQ(u.addr[0], 2);
    ringbuffer_put_unit(&cur, &u);
    ringbuffer_put_unit(&cur, &u);

    // The cursor stays at 2 while the newest unit becomes 7: 5 behind with 4 slots, so the unit
    // after 2 is gone and the cursor has to start again from the latest one.
    for (int i = 0; i < 5; ++i) push(rb, 10);  // more than unit_num behind
    EXPECT_EQ(ringbuffer_get_next_unit(&cur, &u), RB_ERR_NOT_READY);
    ASSERT_EQ(ringbuffer_get_latest_unit(&cur, &u), 0);
    EXPECT_EQ(cur.seq, 7u);
    ringbuffer_put_unit(&cur, &u);

    RB_UNIT bad = u;
    bad.index = 4;
    EXPECT_EQ(ringbuffer_put_unit(&cur, &bad), RB_ERR_PARAM);
    // Works on a copy, so that cur keeps a valid index for the detach in TearDown.
    RB_CURSOR lost = cur;
    lost.index = 4;
    EXPECT_EQ(ringbuffer_get_next_unit(&lost, &u), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_current_unit(&lost, &u), RB_ERR_PARAM);
}

TEST(RingSeq, WrapsFrom2147483646ToZero) {
    EXPECT_EQ(rb_next_seq(0), 1u);
    EXPECT_EQ(rb_next_seq(2147483645u), 2147483646u);
    // 2147483646 is the last number before 0, so counting up from 0 never reaches 2147483647.
    EXPECT_EQ(rb_next_seq(2147483646u), 0u);
}

struct Calls {
    std::vector<int> order;
};
void cb_a(void *arg) { static_cast<Calls *>(arg)->order.push_back(1); }
void cb_b(void *arg) { static_cast<Calls *>(arg)->order.push_back(2); }

TEST_F(Ring, PushAndLatestCallbacks) {
    make(1000, 4);
    // Both are locals, while cb_a stays registered for pushes until TearDown; nothing may be
    // pushed once the body has ended.
    Calls pushes, latest;
    EXPECT_EQ(ringbuffer_register_push_cb(rb, cb_a, &pushes), 0);
    EXPECT_EQ(ringbuffer_register_push_cb(rb, cb_b, &pushes), 0);
    EXPECT_EQ(ringbuffer_register_push_cb(rb, cb_a, &pushes), -1);
    EXPECT_EQ(ringbuffer_register_push_cb(rb, nullptr, &pushes), -1);
    EXPECT_EQ(ringbuffer_register_latest_cb(rb, cb_a, &latest), 0);
    RB_UNIT u;
    EXPECT_EQ(ringbuffer_get_latest_unit(&cur, &u), RB_ERR_NOT_READY);
    EXPECT_EQ(latest.order, std::vector<int>({1}));
    push(rb, 10);
    EXPECT_EQ(pushes.order, std::vector<int>({2, 1}));  // newest registration first
    EXPECT_EQ(ringbuffer_unregister_push_cb(rb, cb_b), 0);
    EXPECT_EQ(ringbuffer_unregister_push_cb(rb, cb_b), -1);
    push(rb, 10);
    EXPECT_EQ(pushes.order, std::vector<int>({2, 1, 1}));
    EXPECT_EQ(ringbuffer_unregister_latest_cb(rb, cb_a), 0);
    // Callback nodes still registered are freed with the ring buffer (LeakSanitizer checks).
}

TEST(RingLifecycle, DestroyWithCursorsAttachedThenRecreateTheKey) {
    RINGBUFFER *old_rb = ringbuffer_create(kKey, 100, 4);
    ASSERT_NE(old_rb, nullptr);
    Calls calls;
    ASSERT_EQ(ringbuffer_register_push_cb(old_rb, cb_a, &calls), 0);
    RB_CURSOR c;
    ASSERT_EQ(ringbuffer_attach(kKey, &c), 0);
    push(old_rb, 10);
    RB_UNIT u;
    ASSERT_EQ(ringbuffer_unregister_push_cb(old_rb, cb_a), 0);
    ASSERT_EQ(ringbuffer_get_latest_unit(&c, &u), 0);
    // c is still attached, so the memory must outlive this call; the cursor learns of the end
    // through RB_ERR_DESTROYED.
    ringbuffer_destroy(old_rb);
    EXPECT_EQ(ringbuffer_get_latest_unit(&c, &u), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_get_next_unit(&c, &u), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_get_current_unit(&c, &u), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_put_unit(&c, &u), 0);
    // The key is free as soon as its buffer is destroyed, even with c not yet detached.
    RINGBUFFER *fresh = ringbuffer_create(kKey, 100, 4);
    ASSERT_NE(fresh, nullptr);
    RB_CURSOR c2;
    ASSERT_EQ(ringbuffer_attach(kKey, &c2), 0);
    EXPECT_EQ(c2.rb, fresh);
    ringbuffer_detach(&c);  // frees the old one
    ringbuffer_detach(&c2);
    ringbuffer_destroy(fresh);

    RB_CURSOR empty{};
    testing::internal::CaptureStdout();
    // Only the zeroed cursor gives the warning; the null pointer after it prints nothing.
    ringbuffer_detach(&empty);
    ringbuffer_detach(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[WARNING][ringbuffer_detach]cursor->rb is null\n");
    ringbuffer_destroy(nullptr);
}

TEST_F(Ring, AHeldUnitSurvivesItsSlotBeingReused) {
    // 4 slots, plenty of bytes: after 4 more pushes the held unit's slot is
    // reused, yet its bytes stay reserved until it is put back.
    make(100, 4);
    push(rb, 20, 0xAA);
    RB_UNIT held;
    ASSERT_EQ(ringbuffer_get_latest_unit(&cur, &held), 0);
    // Besides the held 0..19, the ring has room for four units, at 20, 40, 60 and 80. The 12
    // pushes go round them three times, with fill values 0 to 11 that differ from 0xAA.
    for (int i = 0; i < 12; ++i) push(rb, 20, static_cast<uint8_t>(i));
    for (uint32_t i = 0; i < held.len; ++i) ASSERT_EQ(held.addr[i], 0xAA) << i;
    EXPECT_EQ(ringbuffer_put_unit(&cur, &held), 0);
    // Released: the writer may use those bytes again.
    bool reused = false;
    // The last push ended at 100, so the first reservation already wraps to 0.
    for (int i = 0; i < 8 && !reused; ++i) {
        RB_BUFFER b;
        ASSERT_EQ(ringbuffer_get_empty_buffer(rb, 20, &b), 0);
        reused = b.offset == 0;
        ringbuffer_push_unit(rb, &b);
    }
    EXPECT_TRUE(reused);
}

}  // namespace
