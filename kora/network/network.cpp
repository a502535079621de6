// Network registry: the exported network_* functions over the description
// table (desc.cpp) and the accelerator layer (hw_network.cpp), which never
// calls back up here.  Worker thread only.
#include "kora/network/network.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/log.h"
#include "kora/network/desc.h"
#include "kora/network/net_table.h"
#include "kora/network/runtime.h"

using kora::net_runtime;

extern "C" {

const char *hw_network_model_path(unsigned id) { return kora::net::model_path(id); }

int network_ctx_init(void) {
    memset(net_runtime().desc, 0, sizeof net_runtime().desc);
    return hw_network_ctx_init();
}

void network_ctx_deinit(void) {
    KORA_NET_DESC(&table)[KORA_NET_NUM] = net_runtime().desc;
    for (auto &e : table) {
        free(e.cls_map);
        e.cls_map = nullptr;
        hw_network_deinit_spec_desc(&e);
    }
    memset(table, 0, sizeof table);
    hw_network_ctx_deinit();
}

int network_load(unsigned id) {
    static const char tag[] = "network_load_desc";
    if (id >= KORA_NET_NUM) {
        KORA_LOGE_TAG(tag, "Invalid args.");
    } else if (net_runtime().desc[id].input_width != 0) {
        KORA_LOGI_TAG(tag, "Network %d desc already loaded.", (int)id);
        return hw_network_load(id);
    } else {
        if (kora::load_desc(id, &net_runtime().desc[id])) return hw_network_load(id);
    }
    KORA_LOGE("load desc for network %d failed.", (int)id);
    return hw_network_load(id);
}

int network_unload(unsigned id) { return hw_network_unload(id); }

KORA_NET_DESC *network_get_desc(unsigned id) {
    if (id >= KORA_NET_NUM) {
        KORA_LOGE("Invalid args.");
        return nullptr;
    }
    if (!hw_network_get_load_status(id)) {
        KORA_LOGE("Network %d not load.", (int)id);
        return nullptr;
    }
    return &net_runtime().desc[id];
}

int network_get_load_status(unsigned id) { return hw_network_get_load_status(id); }
int network_forward(unsigned id, KORA_BUFFER *in, KORA_BUFFER *out) {
    return hw_network_forward(id, in, out);
}
int network_get_input(unsigned id, KORA_BUFFER *out) { return hw_network_get_input(id, out); }
int network_get_input_desc(unsigned id, KORA_IMG_SIZE *out) {
    return hw_network_get_input_desc(id, out);
}

}  // extern "C"

bool kora::holds_nothing(const NetRuntime &rt) {
    if (rt.inited || rt.proc_mask || rt.input.va) return false;
    for (const KORA_NET_DESC &e : rt.desc)
        if (e.cls_map || e.spec) return false;
    for (const KORA_HW_NET &n : rt.nets)
        if (n.load_status || n.layer_buffer || n.conf_loc_layer_float || n.net_spec) return false;
    return true;
}
