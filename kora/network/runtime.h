// The network runtime's state: the description table, one accelerator slot
// per network id and the input buffer that every network shares.  Internal
// to libkora.
//
// The runtime is a part of the engine's context (kora/core/context.h), which
// owns it; the exported network_* and hw_network_* functions reach it
// through kora::net_runtime().  Worker thread only, without locks: the
// engine's worker, or the one thread of a caller that drives the runtime
// directly without the engine.
#ifndef KORA_NETWORK_RUNTIME_H
#define KORA_NETWORK_RUNTIME_H

#include <stdint.h>

#include "kora/network/network.h"

namespace kora {

struct NetRuntime {
    KORA_NET_DESC desc[KORA_NET_NUM];  // the description table (network.cpp, desc.cpp)
    KORA_HW_NET nets[KORA_NET_NUM];    // accelerator slots (hw_network.cpp)
    uint32_t proc_mask;                // processing ids in use, one bit each
    bool inited;                       // the accelerator layer is up
    KORA_BUFFER input;                 // the shared input; `size` is its capacity
};

// The runtime of the process's one context.  Defined by the engine
// (kora/core/context.cpp), which owns it.
NetRuntime &net_runtime();

// Whether the runtime holds nothing: no network loaded, no description
// with memory of its own, no input buffer, the accelerator layer down.
// True before network_ctx_init and after network_ctx_deinit.
bool holds_nothing(const NetRuntime &rt);

}  // namespace kora

#endif
