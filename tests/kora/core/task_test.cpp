// The task queue on its own: the test thread plays the worker and calls
// task_process_one itself, so every step of a slot's life can be observed.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "support/msg_capture.h"

namespace {

// Network 1 has no model file, so its load task runs quickly on any machine
// and fails (-1) without touching the file system.
static_assert(kora::net::model_path(1) == nullptr, "network 1 has no model file");
KORA_LOAD_PARAM no_model() { return KORA_LOAD_PARAM{1, 0, 0}; }

class TaskQueue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(task_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD)), 0); }
    void TearDown() override { task_ctx_deinit(); }
};

TEST(TaskQueueIdle, RefusesWhenNotInitialised) {
    MsgCapture cap;
    KORA_LOAD_PARAM p = no_model();
    int result = 0;
    EXPECT_EQ(task_is_empty(), 1);
    EXPECT_EQ(task_add(KORA_TASK_LOAD, &result, &p), -1);
    EXPECT_EQ(task_wait(0), -1);
    EXPECT_EQ(task_process_one(), -1);
    EXPECT_EQ(cap.count("task ctx not inited.", 3), 3);
    EXPECT_TRUE(cap.has("task ctx not inited.", 3, "task_add"));
    EXPECT_TRUE(cap.has("task ctx not inited.", 3, "task_wait"));
    EXPECT_TRUE(cap.has("task ctx not inited.", 3, "task_process_one"));
}

TEST_F(TaskQueue, RefusalsAreLoggedAndQueueNothing) {
    KORA_LOAD_PARAM p = no_model();
    KORA_LOAD_PARAM bad_id{kora::net::kCount, 0, 0};
    int result = 0;
    struct Case {
        unsigned type;
        int *result;
        void *param;
        const char *message;
    } cases[] = {
        {KORA_TASK_MAX, &result, &p, "invalid args."},
        {KORA_TASK_LOAD, nullptr, &p, "invalid args."},
        {KORA_TASK_LOAD, &result, nullptr, "invalid args."},
        {3, &result, &p, "invalid task param."},  // a code without a family
        {20, &result, &p, "invalid task param."},
        {KORA_TASK_LOAD, &result, &bad_id, "invalid task param."},  // the check refuses
    };
    for (const Case &c : cases) {
        MsgCapture cap;
        EXPECT_EQ(task_add(c.type, c.result, c.param), -1) << c.message << " type " << c.type;
        EXPECT_TRUE(cap.has(c.message, 3, "task_add")) << c.type;
        EXPECT_EQ(task_is_empty(), 1);
    }
    MsgCapture cap;
    EXPECT_EQ(task_add(KORA_TASK_UNLOAD, &result, &bad_id), -1);
    std::vector<std::string> want = {"invalid network id.", "invalid task param."};
    EXPECT_EQ(cap.texts(), want);
    EXPECT_TRUE(cap.has("invalid network id.", 1, "task_unload_check"));
}

TEST_F(TaskQueue, EveryFlagBitStartsAndTheCodesAreServed) {
    // Flag bits of families without module state, or of no family at all,
    // are accepted; the load code is served either way.
    task_ctx_deinit();
    ASSERT_EQ(task_ctx_init(0x1FF), 0);
    MsgCapture cap;
    KORA_LOAD_PARAM p = no_model();
    int result = 0;
    EXPECT_GE(task_add(KORA_TASK_LOAD, &result, &p), 0);
    EXPECT_EQ(task_process_one(), 0);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(cap.has("Load model 1 failed.", 3, "task_load_proc"));
}

TEST_F(TaskQueue, RingHoldsThreeAndRunsThemInOrder) {
    MsgCapture cap;
    KORA_LOAD_PARAM p[4] = {no_model(), no_model(), {kora::net::kCount - 1, 0, 0}, no_model()};
    int results[4] = {7, 7, 7, 7};
    for (int round = 0; round < 3; round++) {  // the ring wraps around
        cap.clear();
        int slots[3];
        for (int k = 0; k < 3; k++) {
            slots[k] = task_add(k == 1 ? KORA_TASK_UNLOAD : KORA_TASK_LOAD, &results[k], &p[k]);
            ASSERT_GE(slots[k], 0);
            EXPECT_EQ(slots[k], (slots[0] + k) % 4);
        }
        EXPECT_EQ(task_add(KORA_TASK_LOAD, &results[3], &p[3]), -1);
        EXPECT_TRUE(cap.has("task is full, add new task fail.", 3, "task_add"));
        EXPECT_EQ(task_is_empty(), 0);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(task_process_one(), 0);
            EXPECT_EQ(task_wait((unsigned)slots[k]), 0);  // posted: returns at once
        }
        // Load of 1 fails; unload of a network that was never loaded is 0,
        // but the runtime is not up here, so it is refused (-1) too.
        EXPECT_EQ(results[0], -1);
        EXPECT_EQ(results[1], -1);
        EXPECT_EQ(results[2], -1);
        EXPECT_EQ(results[3], 7);
        EXPECT_EQ(task_is_empty(), 1);
        EXPECT_EQ(task_process_one(), 0);
        EXPECT_TRUE(cap.has("task is empty.", 1, "task_process_one"));
    }
}

TEST_F(TaskQueue, InvalidSlotAndRepeatedInit) {
    MsgCapture cap;
    EXPECT_EQ(task_wait(4), -1);
    EXPECT_TRUE(cap.has("invalid task id.", 3, "task_wait"));
    EXPECT_EQ(task_ctx_init(0), 0);
    EXPECT_TRUE(cap.has("task ctx already inited.", 1, "task_ctx_init"));
}

TEST_F(TaskQueue, TeardownAnswersQueuedTasksWithMinusOne) {
    KORA_LOAD_PARAM p[2] = {no_model(), no_model()};
    int results[2] = {5, 5};
    int waited[2] = {5, 5};
    std::atomic<int> added{0};
    std::thread callers[2];
    for (int k = 0; k < 2; k++)
        callers[k] = std::thread([&, k] {
            int slot = task_add(KORA_TASK_LOAD, &results[k], &p[k]);
            added++;
            waited[k] = slot < 0 ? -2 : task_wait((unsigned)slot);
        });
    while (added.load() < 2) usleep(1000);
    usleep(20000);
    task_ctx_deinit();
    for (auto &t : callers) t.join();
    for (int k = 0; k < 2; k++) {
        EXPECT_NE(waited[k], -2);
        EXPECT_EQ(results[k], -1);
    }
    ASSERT_EQ(task_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD)), 0);
    EXPECT_EQ(task_is_empty(), 1);
}

std::atomic<int> g_signals{0};
void on_signal(int) { g_signals++; }

TEST_F(TaskQueue, WaitSurvivesSignals) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_signal;
    sa.sa_flags = 0;  // no SA_RESTART: sem_wait reports EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    g_signals = 0;

    KORA_LOAD_PARAM p = no_model();
    int result = 777;
    int seen = 0, waited = 1;
    std::atomic<bool> added{false};
    std::thread caller([&] {
        int slot = task_add(KORA_TASK_LOAD, &result, &p);
        added = true;
        if (slot < 0) return;
        waited = task_wait((unsigned)slot);
        seen = result;  // must already be the proc's result
    });
    while (!added.load()) usleep(1000);
    for (int k = 0; k < 5; k++) {
        usleep(10000);
        pthread_kill(caller.native_handle(), SIGUSR1);
    }
    usleep(10000);
    EXPECT_EQ(task_process_one(), 0);
    caller.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(g_signals.load(), 1);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(seen, -1);
}

}  // namespace
