// The "network" task family: loading and unloading models through the task
// queue, so that every accelerator call stays on the worker thread.
#include "kora/tasks/load.h"

#include <string.h>

#include "kora/core/log.h"
#include "kora/network/network.h"
#include "kora/tasks/family.h"

namespace {

int check(const void *param, const char *tag) {
    auto *p = (const KORA_LOAD_PARAM *)param;
    if (!p) {
        KORA_LOGI_TAG(tag, "invalid param.");
        return -1;
    }
    if (p->net_id >= KORA_NET_NUM) {
        KORA_LOGI_TAG(tag, "invalid network id.");
        return -1;
    }
    return 0;
}

// The loads' messages are logged under the exported procs' names.
int run_load(void *param) {
    auto *p = (KORA_LOAD_PARAM *)param;
    if (network_load(p->net_id) != 0) {
        KORA_LOGE_TAG("task_load_proc", "Load model %d failed.", (int)p->net_id);
        return -1;
    }
    KORA_IMG_SIZE size;
    memset(&size, 0, sizeof size);
    network_get_input_desc(p->net_id, &size);
    p->width = (uint16_t)size.width;
    p->height = (uint16_t)size.height;
    return 0;
}

int run_unload(void *param) { return network_unload(((KORA_LOAD_PARAM *)param)->net_id); }

}  // namespace

// The family keeps no state.
const kora::Family kora::kNetworkFamily = {"network", nullptr, nullptr};
const kora::TaskOps kora::kLoadOps = {check, run_load, "task_load_check"};
const kora::TaskOps kora::kUnloadOps = {check, run_unload, "task_unload_check"};

extern "C" {

int task_network_init(void) { return 0; }

void task_network_deinit(void) {}

int task_load_check(void *param) { return check(param, __func__); }

int task_unload_check(void *param) { return check(param, __func__); }

// Direct callers: only a null record is refused here; the runtime refuses
// an id out of range itself.
int task_load_proc(void *param) {
    if (!param) {
        KORA_LOGI("invalid param.");
        return -1;
    }
    return run_load(param);
}

int task_unload_proc(void *param) {
    if (!param) {
        KORA_LOGI("invalid param.");
        return -1;
    }
    return run_unload(param);
}

}  // extern "C"
