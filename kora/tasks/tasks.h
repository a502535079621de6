/* Analysis task families: parameter records and init/deinit/check/proc. */
#ifndef KORA_TASKS_TASKS_H
#define KORA_TASKS_TASKS_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

KORA_EXTERN_C_END

#endif
