/* Public utility entry points, callable from any thread. */
#ifndef KORA_CORE_HELPERS_H
#define KORA_CORE_HELPERS_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

KORA_EXTERN_C_END

#endif
