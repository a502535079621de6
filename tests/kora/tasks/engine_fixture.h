// A test of a task family through the engine: a model root of its own, the
// engine started with flags 0 (no family initialised by the queue) before
// each test and stopped after it, and the accelerator memory then held as
// before the test, so that a task that keeps a buffer or block fails it.
//
//   class OdTask : public EngineTest { ... };
//   TEST_F(OdTask, ...) { det.install(net::model_path(kOd)); load(kOd); ... }
#ifndef TESTS_KORA_TASKS_ENGINE_FIXTURE_H
#define TESTS_KORA_TASKS_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include "kora/core/kora.h"
#include "kora/network/model_fixture.h"

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        npusim_clear_failures();
        base_ = mem_held();
        ASSERT_EQ(kora_ctx_init(0), 0);
    }
    void TearDown() override {
        EXPECT_EQ(kora_ctx_deinit(), 0);
        NPUSIM_MEM_HELD now = mem_held();
        EXPECT_EQ(now.allocs, base_.allocs);
        EXPECT_EQ(now.blocks, base_.blocks);
    }
    // Loads a network through the load task.
    void load(unsigned net) {
        KORA_LOAD_PARAM p = {net, 0, 0};
        ASSERT_EQ(kora_proc_task(KORA_TASK_LOAD, &p), 0) << net;
    }

    ModelRoot root_;
    NPUSIM_MEM_HELD base_{};
};

#endif
