// The task registry binds the queue to the library's own family functions:
// an application that defines a function of the same name does not replace
// the library's check or proc.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "support/msg_capture.h"

namespace {
std::atomic<int> g_app_checks{0}, g_app_procs{0};
}  // namespace

// The application's own functions under the family's names.  They accept
// everything, so a queue that called them would run and return 7.
extern "C" int task_load_check(void *) {
    g_app_checks++;
    return 0;
}
extern "C" int task_load_proc(void *) {
    g_app_procs++;
    return 7;
}

namespace {

TEST(TaskRegistry, ApplicationDefinitionsDoNotStandInForAFamily) {
    // The process's global definition is the application's: a library that
    // bound its table through the global scope would reach it.
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "task_load_check"), (void *)&task_load_check);
    ASSERT_EQ(kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD)), 0);
    MsgCapture cap;
    KORA_LOAD_PARAM bad = {kora::net::kCount, 0, 0};
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &bad), -1);
    EXPECT_TRUE(cap.has("invalid network id.", 1, "task_load_check"));
    static_assert(kora::net::model_path(1) == nullptr, "network 1 has no model file");
    KORA_LOAD_PARAM no_model = {1, 0, 0};
    EXPECT_EQ(kora_proc_task(KORA_TASK_LOAD, &no_model), -1);
    EXPECT_TRUE(cap.has("Load model 1 failed.", 3, "task_load_proc"));
    EXPECT_EQ(kora_ctx_deinit(), 0);
    EXPECT_EQ(g_app_checks.load(), 0);
    EXPECT_EQ(g_app_procs.load(), 0);
}

}  // namespace
