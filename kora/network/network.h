/* Network registry, model descriptors and accelerator execution. */
#ifndef KORA_NETWORK_NETWORK_H
#define KORA_NETWORK_NETWORK_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

KORA_EXTERN_C_END

#endif
