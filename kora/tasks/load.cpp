// The "network" task family: loading and unloading models through the task
// queue, so that every accelerator call stays on the worker thread.
#include <string.h>

#include "kora/core/log.h"
#include "kora/network/network.h"
#include "kora/tasks/load.h"

namespace {

// Serves both checks; `tag` carries the public function's name, so the message names the check
// that was called rather than this helper.
int check_load_param(void *param, const char *tag) {
    auto *p = (KORA_LOAD_PARAM *)param;
    if (!p) {
        KORA_LOGI_TAG(tag, "invalid param.");
        return -1;
    }
    // The id is unsigned, so this one comparison bounds it on both sides; KORA_NET_NUM itself is
    // refused.
    if (p->net_id >= KORA_NET_NUM) {
        KORA_LOGI_TAG(tag, "invalid network id.");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int task_network_init(void) { return 0; }

void task_network_deinit(void) {}

int task_load_check(void *param) { return check_load_param(param, __func__); }

int task_unload_check(void *param) { return check_load_param(param, __func__); }

int task_load_proc(void *param) {
    auto *p = (KORA_LOAD_PARAM *)param;
    if (!p) {
        KORA_LOGI("invalid param.");
        return -1;
    }
    if (network_load(p->net_id) != 0) {
        KORA_LOGE("Load model %d failed.", (int)p->net_id);
        return -1;
    }
    KORA_IMG_SIZE size;
    // The result of the descriptor query is not examined, so zeroing first means a query that
    // writes nothing reports 0 x 0.
    memset(&size, 0, sizeof size);
    network_get_input_desc(p->net_id, &size);
    p->width = (uint16_t)size.width;
    p->height = (uint16_t)size.height;
    return 0;
}

int task_unload_proc(void *param) {
    auto *p = (KORA_LOAD_PARAM *)param;
    if (!p) {
        KORA_LOGI("invalid param.");
        return -1;
    }
    // The runtime's result goes back unchanged and unlogged, whereas the load turns each nonzero
    // result into -1.
    return network_unload(p->net_id);
}

}  // extern "C"
