// Reading a model's JSON descriptor into its entry of the description
// table.  Private to the network runtime.
#ifndef KORA_NETWORK_DESC_H
#define KORA_NETWORK_DESC_H

#include "kora/network/network.h"

namespace kora {

// Fills `e`, the entry of network `id`, from the descriptor beside the id's
// model file (log tag "network_load_desc").  On failure the entry is
// cleared, everything allocated for it freed, and false returned.
bool load_desc(unsigned id, KORA_NET_DESC *e);

// Frees what an entry holds (class map, detector parameters) and clears it.
void free_desc(KORA_NET_DESC *e);

}  // namespace kora

#endif
