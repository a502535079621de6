/* Task type codes, task families and the task queue. */
#ifndef KORA_CORE_TASK_H
#define KORA_CORE_TASK_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

KORA_EXTERN_C_END

#endif
