/* Engine context and worker thread. */
#ifndef KORA_CORE_ENGINE_H
#define KORA_CORE_ENGINE_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

KORA_EXTERN_C_END

#endif
