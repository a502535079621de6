// The engine: start, stop, refusals and the worker serving many callers.
// Loads of real (stand-in) models are the tasks; a descriptor that is a
// named pipe holds the worker inside a task for as long as a test needs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "kora/network/model_fixture.h"
#include "support/msg_capture.h"

namespace {

constexpr unsigned kFas = kora::net::kAntiSpoof, kFr = kora::net::kFaceRecognition;
const char *const kFasPath = kora::net::model_path(kFas);
const char *const kFrPath = kora::net::model_path(kFr);
const std::string kFasNet = "network " + std::to_string(kFas);  // as messages name it
const int kLoadFlags = KORA_TASK_FLAG(KORA_TASK_LOAD);

// Takes the engine's mutex itself, so call it only where the calling thread does not hold it.
uint8_t engine_state() {
    pthread_mutex_lock(&g_kora_ctx.mutex);
    uint8_t s = __atomic_load_n(&g_kora_ctx.state, __ATOMIC_ACQUIRE);
    pthread_mutex_unlock(&g_kora_ctx.mutex);
    return s;
}

// Looks through the names of the process's threads, which Linux lists under /proc/self/task. A
// directory that cannot be opened also gives false.
bool thread_named(const char *name) {
    DIR *d = opendir("/proc/self/task");
    if (!d) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        // A thread can exit between the listing and the read. The read then fails and the entry is
        // passed over.
        if (std::getline(comm, n) && n == name) found = true;
    }
    closedir(d);
    return found;
}

// Polls every 5 ms, up to 1000 times, so a condition gets about five seconds before the test gives
// up on it.
template <typename F>
bool eventually(F f) {
    for (int k = 0; k < 1000; k++) {
        if (f()) return true;
        usleep(5000);
    }
    return false;
}

// Reports success without writing the tensor, which is enough here because the tests load networks
// but never run them.
int zero_kernel(const NPUSIM_FRAME *, NPUSIM_TENSOR *, uint32_t, void *) { return 0; }

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        npusim_clear_failures();
        // Network 25 has constant outputs, network 26 a compute kernel.
        ASSERT_EQ(npusim_register_kernel("engine_zero", zero_kernel, nullptr), 0);
        // The two models differ in size, so a returned width of 64 or 128 tells which network
        // answered.
        ConstModel small(64, 32, 4, 1, 1), big(128, 64, 4, 1, 1);
        // Without constant data the model needs a kernel, named by the string registered above.
        big.layer.data = nullptr;
        big.spec.kernel = "engine_zero";
        NPUSIM_DESC_SPEC ds = plain_desc(64, 32), db = plain_desc(128, 64);
        root_.install(kFasPath, small.spec, &ds);
        root_.install(kFrPath, big.spec, &db);
    }
    void TearDown() override {
        // Comes before the leak checks because stopping is what unloads the networks. It also
        // cleans up after a test that ended early, and does no harm when the engine is already
        // stopped.
        kora_ctx_deinit();
        npusim_clear_failures();
        EXPECT_EQ(npusim_nets_open(), 0u);
        EXPECT_EQ(mem_held().blocks, 0u);
    }
    // Replaces the descriptor of the anti-spoof network by a named pipe: its load then
    // waits inside the worker until release() writes the descriptor.
    void hold_fas_load() {
        std::string dsc = root_.host(kFasPath) + ".dsc";
        // mkfifo fails if the path exists, so the installed descriptor has to go first.
        unlink(dsc.c_str());
        ASSERT_EQ(mkfifo(dsc.c_str(), 0600), 0);
    }
    void release() {
        std::string dsc = root_.host(kFasPath) + ".dsc";
        // Opening a pipe for writing blocks until a reader has it open, so this also waits for the
        // worker to reach the descriptor.
        int fd = open(dsc.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const char json[] = R"({"input_width": 64, "input_height": 32})";
        ASSERT_EQ(write(fd, json, sizeof json - 1), (ssize_t)(sizeof json - 1));
        // Closing the only writer gives the worker its end of file. Until then it could keep
        // waiting for more text.
        close(fd);
    }
    ModelRoot root_;
};

// The arguments are checked before the engine's state, so a bad type or null parameter gets its
// own message even with no worker. Stopping an engine that was never started counts as success.
TEST_F(Engine, RefusalsBeforeStart) {
    MsgCapture cap;
    KORA_LOAD_PARAM p = {kFas, 0, 0};
    EXPECT_EQ(kora_proc_task(KORA_TASK_MAX, &p), -1);
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, nullptr), -1);
    EXPECT_EQ(cap.count("invalid task type/param.", 3, "kora_proc_task"), 2);
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &p), -1);
    EXPECT_TRUE(cap.has("kora thread not running.", 3, "kora_proc_task"));
    EXPECT_EQ(kora_ctx_deinit(), 0);
    EXPECT_TRUE(cap.has("kora ctx not inited.", 1, "kora_ctx_deinit"));
    EXPECT_EQ(task_is_empty(), 1);
}

TEST_F(Engine, StartsOnceServesAndStops) {
    MsgCapture cap;
    ASSERT_EQ(kora_ctx_init(kLoadFlags), 0);
    auto ms = cap.messages();
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms[0].text, "libkora version: 2.0.0.3838-d34d2da-dirty");
    EXPECT_EQ(ms[0].level, 3);
    EXPECT_EQ(ms[0].colour, "33");
    EXPECT_EQ(engine_state(), KORA_STATE_RUNNING);
    EXPECT_TRUE(thread_named("kora_thread"));
    ASSERT_EQ(kora_ctx_init(kLoadFlags), 0);
    EXPECT_TRUE(cap.has("kora ctx already inited.", 1, "kora_ctx_init"));
    EXPECT_EQ(cap.count("libkora version: 2.0.0.3838-d34d2da-dirty"), 1);

    KORA_LOAD_PARAM p = {kFas, 1, 1};
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &p), 0);
    EXPECT_EQ(p.width, 64);
    EXPECT_EQ(p.height, 32);
    p = {kFas, 0, 0};
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &p), 0);  // already loaded: size again
    EXPECT_EQ(p.width, 64);
    EXPECT_TRUE(cap.has(kFasNet + " is already loaded."));

    cap.clear();
    KORA_LOAD_PARAM bad = {kora::net::kCount, 7, 7};
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &bad), -1);
    std::vector<std::string> want = {"invalid network id.", "invalid task param.",
                                     "add kora task 0 faild."};
    EXPECT_EQ(cap.texts(), want);
    cap.clear();
    EXPECT_EQ(kora_proc_task(3, &p), -1);
    want = {"invalid task param.", "add kora task 3 faild."};
    EXPECT_EQ(cap.texts(), want);
    KORA_LOAD_PARAM none = {kora::net::kHead, 7, 7};
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &none), -1);
    EXPECT_TRUE(cap.has("Load model " + std::to_string(kora::net::kHead) + " failed.", 3,
                        "task_load_proc"));
    EXPECT_EQ(none.width, 7);
    KORA_LOAD_PARAM un = {kFr, 0, 0};
    EXPECT_EQ(kora_proc_task(KORA_TASK_UNLOAD, &un), 0);  // never loaded

    EXPECT_EQ(kora_ctx_deinit(), 0);
    EXPECT_EQ(engine_state(), KORA_STATE_STOPPED);
    EXPECT_EQ(g_kora_ctx.inited, 0);
    EXPECT_EQ(npusim_nets_open(), 0u);  // the stop unloaded the anti-spoof network
    cap.clear();
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &p), -1);
    EXPECT_TRUE(cap.has("kora thread not running."));

    // A second start brings up a fresh runtime: the descriptor is read again.
    ASSERT_EQ(kora_ctx_init(kLoadFlags), 0);
    cap.clear();
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &p), 0);
    EXPECT_TRUE(cap.has("start load desc of " + kFasNet, 1, "network_load_desc"));
}

// The start returns 0 even though the worker failed, so only the state and later refusals show it.
// The context stays inited, which turns a further start into a no-op until kora_ctx_deinit has
// been called.
TEST_F(Engine, FailedStartRefusesTasksUntilStopped) {
    ASSERT_EQ(npusim_inject_failure(NPUSIM_CALL_AI_INIT, NPUSIM_ANY_PARAM, 0, -5), 0);
    MsgCapture cap;
    ASSERT_EQ(kora_ctx_init(kLoadFlags), 0);
    EXPECT_TRUE(cap.has("vendor_ai_init fail=-5", 3, "hw_network_ctx_init"));
    EXPECT_TRUE(cap.has("network ctx init failed.", 3, "kora_process"));
    EXPECT_EQ(g_kora_ctx.inited, 1);
    EXPECT_EQ(engine_state(), KORA_STATE_STOPPED);
    KORA_LOAD_PARAM p = {kFas, 0, 0};
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &p), -1);
    EXPECT_TRUE(cap.has("kora thread not running.", 3, "kora_proc_task"));
    EXPECT_EQ(kora_ctx_init(kLoadFlags), 0);
    EXPECT_TRUE(cap.has("kora ctx already inited."));
    EXPECT_EQ(kora_ctx_deinit(), 0);
    EXPECT_EQ(g_kora_ctx.inited, 0);
    // The injected failure has to be removed first, or the next start would meet it again.
    npusim_clear_failures();
    ASSERT_EQ(kora_ctx_init(kLoadFlags), 0);
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &p), 0);
}

TEST_F(Engine, ManyCallersShareTheWorker) {
    ASSERT_EQ(kora_ctx_init(kLoadFlags), 0);
    MsgCapture cap;
    constexpr int kThreads = 8, kTasks = 60;
    std::atomic<int> ok{0}, refused{0}, wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; t++)
        callers.emplace_back([&, t] {
            for (int k = 0; k < kTasks; k++) {
                unsigned id = (t + k) % 2 ? kFas : kFr;
                KORA_LOAD_PARAM p = {id, 0, 0};
                bool unload = k % 3 == 2;
                int r = kora_proc_task(unload ? KORA_TASK_UNLOAD : KORA_TASK_LOAD, &p);
                if (r == -1) {
                    refused++;
                } else if (r == 0 && (unload || p.width == (id == kFas ? 64 : 128))) {
                    ok++;
                } else {
                    wrong++;
                }
            }
        });
    for (auto &c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ok.load() + refused.load(), kThreads * kTasks);
    EXPECT_GT(ok.load(), 0);
    // The only refusal these tasks can meet is a full ring.
    EXPECT_EQ(cap.count("task is full, add new task fail.", 3, "task_add"), refused.load());
    EXPECT_EQ(cap.count("add kora task 0 faild.") + cap.count("add kora task 1 faild."),
              refused.load());
}

TEST_F(Engine, FullRingRefusesAtOnce) {
    ASSERT_EQ(kora_ctx_init(kLoadFlags), 0);
    hold_fas_load();
    MsgCapture cap;
    int held = 9;
    std::thread first([&] {
        KORA_LOAD_PARAM p = {kFas, 0, 0};
        held = kora_proc_task(KORA_TASK_LOAD, &p);
    });
    ASSERT_TRUE(eventually([&] { return cap.has("start load desc of " + kFasNet); }));
    // The running task keeps its slot: two more fill the ring.
    KORA_LOAD_PARAM q[3] = {{kFr, 0, 0}, {kFr, 0, 0}, {kFr, 0, 0}};
    int r[3] = {9, 9, 9};
    int s0 = task_add(KORA_TASK_LOAD, &r[0], &q[0]);
    int s1 = task_add(KORA_TASK_LOAD, &r[1], &q[1]);
    ASSERT_GE(s0, 0);
    ASSERT_GE(s1, 0);
    EXPECT_EQ(task_add(KORA_TASK_LOAD, &r[2], &q[2]), -1);
    EXPECT_TRUE(cap.has("task is full, add new task fail.", 3, "task_add"));
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &q[2]), -1);
    EXPECT_TRUE(cap.has("add kora task 0 faild.", 3, "kora_proc_task"));
    release();
    first.join();
    EXPECT_EQ(held, 0);
    EXPECT_EQ(task_wait((unsigned)s0), 0);
    EXPECT_EQ(task_wait((unsigned)s1), 0);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(q[1].width, 128);
    EXPECT_EQ(r[2], 9);
}

TEST_F(Engine, StopAnswersQueuedCallers) {
    ASSERT_EQ(kora_ctx_init(kLoadFlags), 0);
    hold_fas_load();
    MsgCapture cap;
    int results[3] = {9, 9, 9};
    std::vector<std::thread> callers;
    callers.emplace_back([&] {
        KORA_LOAD_PARAM p = {kFas, 0, 0};
        results[0] = kora_proc_task(KORA_TASK_LOAD, &p);
    });
    ASSERT_TRUE(eventually([&] { return cap.has("start load desc of " + kFasNet); }));
    for (int k = 1; k < 3; k++)
        callers.emplace_back([&, k] {
            KORA_LOAD_PARAM p = {kFr, 0, 0};
            results[k] = kora_proc_task(KORA_TASK_LOAD, &p);
        });
    usleep(100000);  // both are queued behind the held load
    std::thread stopper([] { kora_ctx_deinit(); });
    ASSERT_TRUE(eventually([] {
        pthread_mutex_lock(&g_kora_ctx.mutex);
        bool s = g_kora_ctx.stop;
        pthread_mutex_unlock(&g_kora_ctx.mutex);
        return s;
    }));
    release();
    stopper.join();
    for (auto &c : callers) c.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], -1);
    EXPECT_EQ(results[2], -1);
    EXPECT_EQ(cap.count("Load model " + std::to_string(kFr) + " failed."), 0);  // they never ran
    EXPECT_EQ(engine_state(), KORA_STATE_STOPPED);
}

TEST_F(Engine, ConcurrentStartsAndStopsAreSerialised) {
    for (int round = 0; round < 5; round++) {
        ASSERT_EQ(kora_ctx_init(kLoadFlags), 0);
        std::vector<std::thread> ts;
        std::atomic<int> nonzero{0};
        for (int k = 0; k < 4; k++)
            ts.emplace_back([&, k] {
                if ((k % 2 ? kora_ctx_init(kLoadFlags) : kora_ctx_deinit()) != 0) nonzero++;
            });
        for (auto &t : ts) t.join();
        EXPECT_EQ(nonzero.load(), 0);
        EXPECT_EQ(kora_ctx_deinit(), 0);
        EXPECT_EQ(engine_state(), KORA_STATE_STOPPED);
        EXPECT_TRUE(
            eventually([] { return !thread_named("kora_thread"); }));  // reaped just after the join
    }
}

TEST_F(Engine, StartStopCycles) {
    for (int k = 0; k < 15; k++) {
        // Odd rounds start with no flags at all and must load a network just the same.
        ASSERT_EQ(kora_ctx_init(k % 2 ? 0 : kLoadFlags), 0);
        KORA_LOAD_PARAM p = {k % 2 ? kFas : kFr, 0, 0};
        EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &p), 0) << k;
        EXPECT_EQ(kora_ctx_deinit(), 0);
        EXPECT_EQ(npusim_nets_open(), 0u);
    }
}

}  // namespace
