/* Decoding of detector outputs. */
#ifndef KORA_NETWORK_POST_H
#define KORA_NETWORK_POST_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

KORA_EXTERN_C_END

#endif
