// The load and unload tasks' own functions, called on the test thread,
// which plays the worker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kora/core/kora.h"
#include "kora/network/model_fixture.h"
#include "kora/network/net_table.h"
#include "support/msg_capture.h"

namespace {

namespace net = kora::net;

// Gives each test a new network context and a model root with nothing installed, so a load
// succeeds only for a network the test has installed itself.
class LoadTask : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(network_ctx_init(), 0); }
    void TearDown() override { network_ctx_deinit(); }
    ModelRoot root_;
};

TEST_F(LoadTask, ChecksRefuseBeforeAnythingRuns) {
    MsgCapture cap;
    // Ids run from 0 to kCount - 1, so these two records sit on either side of the limit.
    KORA_LOAD_PARAM ok = {net::kCount - 1, 0, 0}, bad = {net::kCount, 0, 0};
    EXPECT_EQ(task_load_check(&ok), 0);
    EXPECT_EQ(task_unload_check(&ok), 0);
    EXPECT_EQ(task_load_check(&bad), -1);
    EXPECT_EQ(task_unload_check(nullptr), -1);
    EXPECT_TRUE(cap.has("invalid network id.", 1, "task_load_check"));
    EXPECT_TRUE(cap.has("invalid param.", 1, "task_unload_check"));
    EXPECT_EQ(task_load_proc(nullptr), -1);
    EXPECT_EQ(task_unload_proc(nullptr), -1);
    // Three null records were passed: to the unload check and to both procs. The id kCount gets
    // its own message and is not counted here.
    EXPECT_EQ(cap.count("invalid param.", 1), 3);
    EXPECT_EQ(task_network_init(), 0);
    task_network_deinit();
}

TEST_F(LoadTask, ReportsTheInputSize) {
    ConstModel m(96, 48, 4, 1, 1);
    NPUSIM_DESC_SPEC d = plain_desc(96, 48);
    root_.install(net::model_path(net::kPedestrianCheck), m.spec, &d);
    // The size starts at 0, so the 96 and 48 expected below must have been written by the load.
    KORA_LOAD_PARAM p = {net::kPedestrianCheck, 0, 0};
    EXPECT_EQ(task_load_proc(&p), 0);
    EXPECT_EQ(p.width, 96);
    EXPECT_EQ(p.height, 48);
    EXPECT_EQ(task_unload_proc(&p), 0);
    EXPECT_EQ(network_get_load_status(net::kPedestrianCheck), 0);
}

TEST_F(LoadTask, WithoutDescriptorTheSizeIsZero) {
    ConstModel m(96, 48, 4, 1, 1);
    root_.install(net::model_path(net::kPedestrianCheck), m.spec, nullptr);
    // Starting from 5 shows that the load writes the zeros rather than leaving the fields alone.
    KORA_LOAD_PARAM p = {net::kPedestrianCheck, 5, 5};
    MsgCapture cap;
    // A missing descriptor does not fail the load; it is reported as a message, and the size
    // becomes 0 x 0.
    EXPECT_EQ(task_load_proc(&p), 0);
    EXPECT_TRUE(cap.has(std::string("Load desc json from file ") +
                            net::model_path(net::kPedestrianCheck) + ".dsc failed.",
                        3));
    EXPECT_EQ(p.width, 0);
    EXPECT_EQ(p.height, 0);
}

TEST_F(LoadTask, FailedLoadLeavesTheRecord) {
    // No model is installed for this id, so the load fails. The values 5 and 6 differ from the
    // zeros written when only the descriptor is missing, which shows that a failed load writes
    // neither field.
    KORA_LOAD_PARAM p = {net::kHead, 5, 6};
    MsgCapture cap;
    EXPECT_EQ(task_load_proc(&p), -1);
    EXPECT_TRUE(cap.has("head model max_blk_size = -1", 3, "hw_network_load"));
    EXPECT_TRUE(
        cap.has("Load model " + std::to_string(net::kHead) + " failed.", 3, "task_load_proc"));
    EXPECT_EQ(p.width, 5);
    EXPECT_EQ(p.height, 6);
    // Unloading succeeds for a network that is not loaded, so a caller need not ask for its status
    // first.
    KORA_LOAD_PARAM q = {net::kPersonReid, 0, 0};
    EXPECT_EQ(task_unload_proc(&q), 0);  // never loaded
}

}  // namespace
