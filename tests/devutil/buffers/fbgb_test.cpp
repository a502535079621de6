// Face background buffer pool: messages, reuse order, references, release.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "devutil/buffers/fbgb.h"

namespace {

// Follows a frame through the pool: a producer takes a unit for a frame id, writes into it and
// publishes it, and consumers then find it by that id. Publishing leaves one reference, the
// producer's own, and a unit can be taken again only when its count is back at 0. Each test keeps
// its pool in h, and TearDown destroys it, because fbgb_init refuses a new pool while one exists.
struct Pool : testing::Test {
    FBGB *h = nullptr;
    void TearDown() override { fbgb_destroy(h); }
    // Takes a unit for `id`, writes `fill` into it and publishes it.
    FBGB_UNIT *publish(uint64_t id, uint8_t fill) {
        FBGB_UNIT *u = fbgb_get_buffer(h, id);
        EXPECT_NE(u, nullptr) << id;
        // EXPECT_NE does not stop the test, and ASSERT_NE cannot be used in a function that
        // returns a value, so the null case has to leave here before the memset.
        if (!u) return nullptr;
        memset(u->data, fill, 16);
        EXPECT_EQ(fbgb_put_buffer(h, u), 0);
        return u;
    }
};

TEST_F(Pool, InitTwiceAndBadArguments) {
    // Refused arguments must leave no pool behind, or the valid call below would fail.
    EXPECT_EQ(fbgb_init(0, 16), nullptr);
    EXPECT_EQ(fbgb_init(4, 0), nullptr);
    h = fbgb_init(4, 1024);
    ASSERT_NE(h, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fbgb_init(4, 1024), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "face background buffer has init\n");
}

TEST_F(Pool, FullPoolPrintsEveryUnit) {
    h = fbgb_init(2, 64);
    ASSERT_NE(h, nullptr);
    publish(7, 1);
    publish(8, 2);
    testing::internal::CaptureStdout();
    // Both units still carry the producer's reference, so neither can be taken for frame 9.
    EXPECT_EQ(fbgb_get_buffer(h, 9), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "face background buffer full or frame_id occupied\n"
              "frame_id 7 ref_cnt 1\nframe_id 8 ref_cnt 1\n");
}

TEST_F(Pool, ReferencedFrameIdIsOccupiedEvenWithFreeUnits) {
    h = fbgb_init(3, 64);
    ASSERT_NE(h, nullptr);
    publish(5, 1);
    testing::internal::CaptureStdout();
    // Two of the three units are free here, so the refusal comes from frame 5 still having a
    // reference.
    EXPECT_EQ(fbgb_get_buffer(h, 5), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("face background buffer full or frame_id occupied\n", 0), 0u) << out;
    fbgb_put_unit(h, 5);  // the producer's reference
    FBGB_UNIT *again = fbgb_get_buffer(h, 5);
    ASSERT_NE(again, nullptr);  // the same frame id, free again: taken at once
    EXPECT_EQ(again->data[0], 1);
    EXPECT_EQ(fbgb_put_buffer(h, again), 0);
}

TEST_F(Pool, LeastRecentlyPublishedFreeUnitIsReused) {
    h = fbgb_init(3, 64);
    ASSERT_NE(h, nullptr);
    FBGB_UNIT *u1 = publish(1, 11);
    publish(2, 22);
    publish(3, 33);
    for (uint64_t id = 1; id <= 3; ++id) fbgb_put_unit(h, id);
    FBGB_UNIT *u4 = fbgb_get_buffer(h, 4);
    // All three counts are 0 by now; unit 1 was published first, so it is the one taken.
    EXPECT_EQ(u4, u1);
    ASSERT_NE(u4, nullptr);
    EXPECT_EQ(u4->frame_id, 4u);
    EXPECT_EQ(u4->data[0], 11);  // old data stays until the producer writes
    EXPECT_EQ(fbgb_put_buffer(h, u4), 0);
}

TEST_F(Pool, ConsumerReferences) {
    h = fbgb_init(2, 64);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fbgb_get_unit(h, 42), nullptr);
    publish(42, 9);
    FBGB_UNIT *u = fbgb_get_unit(h, 42);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->ref_cnt, 2u);
    EXPECT_EQ(u->data[0], 9);
    fbgb_put_unit(h, 42);
    fbgb_put_unit(h, 42);
    fbgb_put_unit(h, 42);  // never below 0
    EXPECT_EQ(u->ref_cnt, 0u);
    EXPECT_EQ(fbgb_get_unit(nullptr, 42), nullptr);
}

TEST_F(Pool, FrameIdZeroIsNeverHandedOut) {
    // 0 marks a unit that never held a frame: asking for it must neither
    // hand that unit out nor hold it, so the pool keeps both units.
    h = fbgb_init(2, 64);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fbgb_get_unit(h, 0), nullptr);
    publish(1, 1);
    EXPECT_EQ(fbgb_get_unit(h, 0), nullptr);
    fbgb_put_unit(h, 0);
    // Needs the second unit: with only two in the pool, a reference taken through id 0 would make
    // this fail.
    FBGB_UNIT *second = publish(2, 2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->ref_cnt, 1u);
    EXPECT_EQ(fbgb_get_buffer(h, 0), nullptr);
}

TEST_F(Pool, PutBufferRefusesForeignOrRepeatedUnits) {
    h = fbgb_init(2, 64);
    ASSERT_NE(h, nullptr);
    FBGB_UNIT *u = fbgb_get_buffer(h, 3);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(fbgb_put_buffer(nullptr, u), 1);
    EXPECT_EQ(fbgb_put_buffer(h, nullptr), 1);
    FBGB_UNIT stranger{};
    EXPECT_EQ(fbgb_put_buffer(h, &stranger), 1);
    EXPECT_EQ(fbgb_put_buffer(h, u), 0);
    EXPECT_EQ(fbgb_put_buffer(h, u), 1);  // already published: the list stays intact
    testing::internal::CaptureStdout();
    fbgb_debug(h, 3);
    // Takes no handle, yet lists the same pool, without the request line that fbgb_debug prints
    // first.
    fbgb_ubus_print();
    fbgb_debug(nullptr, 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "want to get frame_id: 3 \nframe_id 0 ref_cnt 0\nframe_id 3 ref_cnt 1\n"
              "frame_id 0 ref_cnt 0\nframe_id 3 ref_cnt 1\nwant to get frame_id: 5 \n");
}

TEST_F(Pool, DestroyWhileAttachedReleasesAtLastDetach) {
    h = fbgb_init(2, 64);
    ASSERT_NE(h, nullptr);
    FBGB *a = fbgb_attach();
    EXPECT_EQ(a, h);
    publish(1, 1);
    FBGB_UNIT *taken = fbgb_get_buffer(h, 2);
    ASSERT_NE(taken, nullptr);
    // With a still attached, this only shuts the pool: lookups and new attaches fail, but a new
    // pool is refused until the detach.
    fbgb_destroy(h);
    EXPECT_EQ(fbgb_get_unit(a, 1), nullptr);  // destroyed, though still attached
    EXPECT_EQ(fbgb_attach(), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fbgb_init(2, 64), nullptr);  // still attached
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "face background buffer has init\n");
    fbgb_detach(a);                           // releases
    EXPECT_EQ(fbgb_put_buffer(h, taken), 1);  // its memory is gone: refused, not touched
    // Replaces the stale pointer in h, so that TearDown destroys the new pool.
    h = fbgb_init(2, 64);
    EXPECT_NE(h, nullptr);
}

}  // namespace
