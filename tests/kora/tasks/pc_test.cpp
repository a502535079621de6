// The person classification task through the engine.  Its network (id 32)
// has no model file on the device, so it can never be loaded: the tests
// show the checks and that every mode then fails cleanly, before anything
// is written.  The per-person step it shares with person re-identification
// is shown running in pr_test.cpp.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/model_fixture.h"
#include "kora/network/net_table.h"
#include "support/msg_capture.h"

namespace {

constexpr uint32_t kW = 640, kH = 360;

class PcTask : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_PC) | KORA_TASK_FLAG(KORA_TASK_PR)), 0);
        frame_.assign((size_t)kW * kH * 3 / 2, 128);
        for (unsigned i = 0; i < 3; i++)
            boxes_.push_back({0.1f + 0.2f * i, 0.2f, 0.2f + 0.2f * i, 0.8f});
        features_.assign(8 * KORA_PC_RESULT_BYTES, 0xEE);
    }
    void TearDown() override { EXPECT_EQ(kora_ctx_deinit(), 0); }
    KORA_PC_PARAM param(uint32_t type) {
        KORA_PC_PARAM p = {};
        p.type = type;
        p.bbox = boxes_.data();
        p.person_num = (uint16_t)boxes_.size();
        p.in_buf = {frame_.data(), 0, (uint32_t)frame_.size()};
        p.img_size = {kW, kW, kH};
        p.feature_buf = {features_.data(), 0, (uint32_t)features_.size()};
        return p;
    }
    bool untouched() const {
        return std::all_of(features_.begin(), features_.end(), [](uint8_t b) { return b == 0xEE; });
    }

    // Built before SetUp and destroyed after TearDown, so it exists for the whole life of the
    // context.
    ModelRoot root_;
    std::vector<uint8_t> frame_, features_;
    std::vector<KORA_BOX> boxes_;
};

TEST_F(PcTask, CheckRefusesBadRecords) {
    std::vector<uint8_t> slots(5 * KORA_PC_PERSON_SLOT);
    uint8_t *s = slots.data();
    struct Case {
        const char *what;
        uint32_t type;
        void (*edit)(KORA_PC_PARAM &, uint8_t *);
        const char *message;  // null: accepted
    } cases[] = {
        {"three persons", 1, [](KORA_PC_PARAM &, uint8_t *) {}, nullptr},
        {"mode 3", 3, [](KORA_PC_PARAM &, uint8_t *) {}, "invalid pc task type."},
        {"no frame", 1, [](KORA_PC_PARAM &p, uint8_t *) { p.in_buf.va = nullptr; },
         "invalid in_buf/feature_buf address."},
        {"no results", 2, [](KORA_PC_PARAM &p, uint8_t *) { p.feature_buf.va = nullptr; },
         "invalid in_buf/feature_buf address."},
        {"stride below width", 2, [](KORA_PC_PARAM &p, uint8_t *) { p.img_size.stride = kW - 1; },
         "invalid pc input image size."},
        {"frame a byte short", 0, [](KORA_PC_PARAM &p, uint8_t *) { p.in_buf.size--; },
         "invalid pc input image size."},
        {"zero width", 2, [](KORA_PC_PARAM &p, uint8_t *) { p.img_size.width = 0; },
         "invalid pc input image size."},
        {"mode 2, 27 bytes", 2, [](KORA_PC_PARAM &p, uint8_t *) { p.feature_buf.size = 27; },
         "invalid feature buffer len for pc only task."},
        {"mode 2 needs no boxes", 2, [](KORA_PC_PARAM &p, uint8_t *) { p.bbox = nullptr; },
         nullptr},
        {"no boxes", 0, [](KORA_PC_PARAM &p, uint8_t *) { p.bbox = nullptr; },
         "invalid bbox/socres/person_num."},
        {"no persons", 1, [](KORA_PC_PARAM &p, uint8_t *) { p.person_num = 0; },
         "invalid bbox/socres/person_num."},
        {"results a byte short", 1,
         [](KORA_PC_PARAM &p, uint8_t *) { p.feature_buf.size = 3 * 28 - 1; },
         "feature buf too small."},
        // Slots are 12288 bytes apart, and five at most are used.
        {"three slots", 1,
         [](KORA_PC_PARAM &p, uint8_t *s) {
             p.person_buf = {s, 0, 3 * KORA_PC_PERSON_SLOT};
         },
         nullptr},
        {"three slots a byte short", 1,
         [](KORA_PC_PARAM &p, uint8_t *s) {
             p.person_buf = {s, 0, 3 * KORA_PC_PERSON_SLOT - 1};
         },
         "person buf too small."},
        {"eight persons, five slots", 0,
         [](KORA_PC_PARAM &p, uint8_t *s) {
             p.person_num = 8;
             p.person_buf = {s, 0, 5 * KORA_PC_PERSON_SLOT};
         },
         nullptr},
        {"no person buffer", 1,
         [](KORA_PC_PARAM &p, uint8_t *) {
             p.person_buf = {nullptr, 0, 0};
         },
         nullptr},
        {"box inverted", 1, [](KORA_PC_PARAM &p, uint8_t *) { p.bbox[2].ymin = 0.9f; },
         "invalid person box 2."},
        {"box below 0", 1, [](KORA_PC_PARAM &p, uint8_t *) { p.bbox[0].xmin = -0.01f; },
         "invalid person box 0."},
    };
    for (const Case &c : cases) {
        std::vector<KORA_BOX> saved = boxes_;
        KORA_PC_PARAM p = param(c.type);
        c.edit(p, s);
        MsgCapture cap;
        EXPECT_EQ(task_pc_check(&p), c.message ? -1 : 0) << c.what;
        if (c.message) {
            EXPECT_TRUE(cap.has(c.message, 3, "task_pc_check")) << c.what;
            EXPECT_EQ(kora_proc_task(KORA_TASK_PC, &p), -1) << c.what;
        }
        boxes_ = saved;
    }
    MsgCapture cap;
    EXPECT_EQ(task_pc_check(nullptr), -1);
    EXPECT_TRUE(cap.has("invalid param.", 3, "task_pc_check"));
    EXPECT_TRUE(untouched());
}

// Network kPersonClass has no model file: each mode fails with its message and writes
// nothing (mode 0 asks for the network before it detects).
TEST_F(PcTask, WithoutItsNetworkEveryModeFailsCleanly) {
    KORA_LOAD_PARAM load = {kora::net::kPersonClass, 0, 0};
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &load), -1);
    struct Case {
        uint32_t type;
        const char *tag;
    } cases[] = {{TASK_PC_ALL, "task_pc_one_person"},
                 {TASK_PC_ONE_PERSON, "task_pc_one_person"},
                 {TASK_PC_ONLY, "task_pc_only_proc"}};
    for (const Case &c : cases) {
        const std::vector<KORA_BOX> saved = boxes_;
        KORA_PC_PARAM p = param(c.type);
        MsgCapture cap;
        EXPECT_EQ(kora_proc_task(KORA_TASK_PC, &p), -1) << c.type;
        EXPECT_TRUE(cap.has("get pc network input desc failed.", 1, c.tag)) << c.type;
        EXPECT_FALSE(cap.has("do object detect failed.")) << c.type;
        EXPECT_EQ(p.person_num, 3) << c.type;
        EXPECT_EQ(memcmp(boxes_.data(), saved.data(), 3 * sizeof(KORA_BOX)), 0) << c.type;
    }
    EXPECT_TRUE(untouched());
}

TEST_F(PcTask, ProcRefusesWhatTheQueueWouldHave) {
    // Called directly (the proc is exported): the mode first, then the
    // record as the check sees it.
    KORA_PC_PARAM p = param(3);
    // One capture spans all three calls, so the tag tells messages apart: a null record is
    // reported here by task_pc_proc, not by task_pc_check.
    MsgCapture cap;
    EXPECT_EQ(task_pc_proc(&p), -1);
    EXPECT_TRUE(cap.has("unknow pr task type.", 1, "task_pc_proc"));
    p = param(TASK_PC_ONE_PERSON);
    // Three persons need 3 * 28 = 84 bytes of results.
    p.feature_buf.size = 1;
    EXPECT_EQ(task_pc_proc(&p), -1);
    EXPECT_TRUE(cap.has("feature buf too small.", 3, "task_pc_check"));
    EXPECT_EQ(task_pc_proc(nullptr), -1);
    EXPECT_TRUE(cap.has("invalid param.", 1, "task_pc_proc"));
    EXPECT_TRUE(untouched());
    // The context from SetUp is still up here, and TearDown still expects its shutdown to return 0
    // after this extra init and deinit pair.
    EXPECT_EQ(task_pc_init(), 0);
    task_pc_deinit();
}

}  // namespace
